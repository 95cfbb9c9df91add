/*
 * Holds the log formatter to the behaviour of fmt::sprintf. Each case formats the same arguments
 * twice, once through LogArg and once directly, and compares the two texts, so the expected output
 * is mostly computed and not written down. Bad formats are compared as well: the helper catches
 * fmt's exception and words it as the formatter does. The remaining tests cover enumerations and
 * the kind that each argument type is stored under, which decides the type fmt gets to see.
 */
#include "tarvik/log_format.h"

#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tarvik::code {
namespace {

TEST(LogFormatTest, FormatLogIsTypeSafe) {
  EXPECT_EQ(FormatLog("%s has %d items", std::string("cart"), 3), "cart has 3 items");
  EXPECT_EQ(FormatLog("%x", 255), "ff");
  EXPECT_EQ(FormatLog("100%%"), "100%");
  // A bad format does not throw: the format comes back, followed by fmt's complaint. Only the
  // start is compared, as the rest is fmt's wording.
  EXPECT_EQ(FormatLog("%d", std::string("x")).rfind("%d %!(", 0), 0u);
}

// What fmt::sprintf itself makes of the same call, with FormatLog's wording
// of a bad format.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... values) {
  try {
    return fmt::sprintf(format, values...);
  } catch (const std::exception& e) {
    return std::string(format) + " %!(" + e.what() + ")";
  }
}

// Holds both finished texts, so calls with different argument types fit in one array.
struct Case {
  std::string name;
  std::string got;
  std::string want;
};

template <typename... A>
Case Both(const char* format, const A&... values) {
  // The format doubles as the name of the case in failure output.
  return {format, FormatLog(format, values...), Sprintf(format, values...)};
}

// Plain leaves its underlying type to the compiler, while Small fixes it to unsigned char; the two
// take the signed and the unsigned path through LogArg.
enum Plain { kPlainZero, kPlainOne };
enum Small : unsigned char { kSmallMax = 255 };

// Every kind of argument, and bad formats, give what fmt::sprintf gives for
// the very same arguments: passing them through LogArg changes nothing.
TEST(LogFormatTest, SameAsSprintfForEveryKindOfArgument) {
  // A typed null: a bare nullptr would be stored as kPointer, while this one is kCString and must
  // print as a null text does.
  const char* null_text = nullptr;
  const char* text = "text";
  // A writable array, to check that it is taken as text like a literal, and not as a pointer.
  char buffer[] = "buffer";
  // Only its address is used, by %p.
  int local = 0;
  const Case cases[] = {
      Both("no directive"),
      Both("100%%"),
      // Integers keep their width: -1 in hexadecimal shows it.
      Both("%d %i %u %x %X %o", -1, -1, -1, -1, -1, -1),
      Both("%x %x %x", static_cast<signed char>(-1), static_cast<short>(-1), -1L),
      Both("%x %u", -1LL, static_cast<unsigned char>(200)),
      Both("%u %x", static_cast<unsigned short>(65535), 4000000000u),
      Both("%lu %llx %d", ULONG_MAX, ULLONG_MAX, INT64_MIN),
      Both("%+05d|%-5d|%5x|%#o", 42, 42, 42, 42),
      Both("%d %s %x", true, false, true),
      Both("%c %d %s", 'A', 'A', 'A'),
      Both("%c", '\0'),
      Both("%5.1f|%e|%g|%G", 2.5f, 2.5, 2.5L, 1e-10),
      Both("%f %f", 1.0f / 3, 1.0 / 3),
      Both("%s|%.2s|%8s|%-8s|", "literal", "literal", text, text),
      Both("%s %s", buffer, null_text),
      Both("%s|%s", std::string("a\0b", 3), std::string_view("view")),
      Both("%p %p %p", static_cast<const void*>(text), static_cast<void*>(&local), nullptr),
      Both("%p", text),
      // Bad formats: the format, then fmt's complaint.
      Both("%d", std::string("x")),
      Both("%d", "x"),
      Both("%s %s", 1),
      Both("%z", 1),
      Both("%", 1),
      Both("%p", std::string("x")),
      Both("%d", 2.5),
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// An unscoped enumeration is its underlying integer.
TEST(LogFormatTest, EnumerationIsItsUnderlyingInteger) {
  // The right side passes the plain integers, since the expected text is that of the underlying
  // value.
  EXPECT_EQ(FormatLog("%d %d", kPlainZero, kPlainOne), Sprintf("%d %d", 0, 1));
  EXPECT_EQ(FormatLog("%d %x", kSmallMax, kSmallMax),
            Sprintf("%d %x", static_cast<unsigned char>(255), static_cast<unsigned char>(255)));
}

// Small integers widen as they do in a C variadic call, so short is kInt, and long shares
// kLongLong. C strings and sized text stay apart because FormatLogArgs hands them to fmt
// differently: only a C string can be null or print its address with %p.
TEST(LogFormatTest, KindFollowsTheType) {
  struct Row {
    LogArg arg;
    LogArg::Kind want;
    const char* name;
  } rows[] = {
      {LogArg(true), LogArg::Kind::kBool, "bool"},
      {LogArg('c'), LogArg::Kind::kChar, "char"},
      {LogArg(static_cast<short>(1)), LogArg::Kind::kInt, "short"},
      {LogArg(1), LogArg::Kind::kInt, "int"},
      {LogArg(1u), LogArg::Kind::kUnsigned, "unsigned"},
      {LogArg(1L), LogArg::Kind::kLongLong, "long"},
      {LogArg(1ULL), LogArg::Kind::kUnsignedLongLong, "unsigned long long"},
      {LogArg(1.0f), LogArg::Kind::kFloat, "float"},
      {LogArg(1.0), LogArg::Kind::kDouble, "double"},
      {LogArg(1.0L), LogArg::Kind::kLongDouble, "long double"},
      {LogArg("literal"), LogArg::Kind::kCString, "literal"},
      {LogArg(static_cast<const char*>("x")), LogArg::Kind::kCString, "const char*"},
      {LogArg(std::string("x")), LogArg::Kind::kText, "std::string"},
      {LogArg(std::string_view("x")), LogArg::Kind::kText, "std::string_view"},
      {LogArg(nullptr), LogArg::Kind::kPointer, "nullptr"},
      {LogArg(kSmallMax), LogArg::Kind::kUnsigned, "enumeration over unsigned char"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.arg.kind(), r.want) << r.name;
}

}  // namespace
}  // namespace tarvik::code
