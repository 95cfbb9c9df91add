/*
 * Checks that a log line is a slash-separated date, a time and the text, with no newline after it.
 */
#include "exec/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvik::exec {
namespace {

TEST(LogTest, LineFormat) {
  EXPECT_THAT(LogLine("ping timeout"),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "ping timeout"));
}
}  // namespace
}  // namespace tarvik::exec
