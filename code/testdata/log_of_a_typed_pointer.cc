// Must not compile: Logf takes numbers, characters, text and void pointers;
// a pointer to anything else would print an address where a value was
// meant. The build of this file is a test that expects LogArg's message.
#include "tarvik/context.h"

void Log(tarvik::code::Context& ctx, const int* count) { ctx.Logf("%d", count); }
