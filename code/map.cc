/*
 * Words the failure for stored key bytes that do not decode, escaping them for the message.
 */
#include "tarvik/map.h"

#include <string>

#include "code/escape.h"

namespace tarvik::code::state_detail {

Err BadStoredKey(std::string_view key) { return Err::New("bad stored key " + PrintableBytes(key)); }

}  // namespace tarvik::code::state_detail
