// KeepContext, for both kinds of owner a context can have.
#include "tarvik/context.h"

#include <gtest/gtest.h>

#include <memory>

#include "tarvik/testing/memory_context.h"

namespace tarvik::code {
namespace {

// A context that a std::shared_ptr owns (as every context the runtime makes)
// stays alive for as long as a kept pointer does, after its maker let go.
TEST(KeepContextTest, SharesTheOwnershipOfASharedContext) {
  testing::MemoryState state;
  auto made = std::make_shared<testing::MemoryContext>(state);
  std::weak_ptr<testing::MemoryContext> watch = made;
  std::shared_ptr<Context> kept = KeepContext(*made);
  EXPECT_EQ(kept.get(), made.get());
  EXPECT_EQ(made.use_count(), 2);

  made.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_TRUE(kept->PutObject("k", "v").ok());  // still a working context
  kept.reset();
  EXPECT_TRUE(watch.expired());
}

// A context on the stack: the pointer names it but owns nothing, as the
// header says, and a holder can tell so by its use_count().
TEST(KeepContextTest, OwnsNothingOfAContextOnTheStack) {
  testing::MemoryState state;
  testing::MemoryContext on_stack(state);
  std::shared_ptr<Context> kept = KeepContext(on_stack);
  EXPECT_EQ(kept.get(), &on_stack);
  EXPECT_EQ(kept.use_count(), 0);
  EXPECT_TRUE(std::weak_ptr<Context>(kept).expired());
}

}  // namespace
}  // namespace tarvik::code
