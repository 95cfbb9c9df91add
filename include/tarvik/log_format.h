// FormatLog: the printf-style formatting behind Context::Logf.
//
//   std::string line = code::FormatLog("%s has %d items", name, 3);  // "cart has 3 items"
//
// The format is fmt::sprintf's: the C directives (%s %d %i %u %x %X %o %e %f
// %g %c %p %%, flags, width and precision), each checked against its
// argument's type when the line is made. A bad format gives the format text
// followed by " %!(" + the formatter's complaint + ")". fmt does this work
// inside the runtime: the caller hands each argument over as a LogArg, so no
// header of fmt reaches a contract's sources.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarvik::code {

// LogArg: one argument of FormatLog, as printf-style formatting sees it:
// - bool; char (a character);
// - any other integer, as a signed or unsigned int or long long;
// - float, double, long double;
// - a C string (char* or const char*, a char array such as a literal);
// - text: anything that converts to std::string_view, std::string included;
// - an untyped pointer (void*, const void*, nullptr);
// - an unscoped enumeration, as its underlying integer.
// Any other type does not compile (pointers to other types, scoped
// enumerations, wide and Unicode characters, types with a formatter of
// their own). A LogArg refers to the text it was made from, so it lives only
// while its line is made. Not thread-safe.
class LogArg {
 public:
  enum class Kind {
    kInt,
    kUnsigned,
    kLongLong,
    kUnsignedLongLong,
    kBool,
    kChar,
    kFloat,
    kDouble,
    kLongDouble,
    kCString,
    kText,
    kPointer,
  };

  template <typename T>
  LogArg(const T& value);  // NOLINT: implicit, one per argument of FormatLog

  Kind kind() const { return kind_; }

 private:
  friend std::string FormatLogArgs(std::string_view format, std::initializer_list<LogArg> args);

  template <typename T>
  static constexpr bool kNever = false;

  Kind kind_ = Kind::kInt;
  union {  // the member that kind_ names
    long long signed_ = 0;
    unsigned long long unsigned_;
    long double floating_;
    const char* c_string_;
    std::string_view text_;
    const void* pointer_;
  };
};

template <typename T>
LogArg::LogArg(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    kind_ = Kind::kBool;
    signed_ = value;
  } else if constexpr (std::is_same_v<T, char>) {
    kind_ = Kind::kChar;
    signed_ = value;
  } else if constexpr (std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                       std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>) {
    static_assert(kNever<T>, "Logf and FormatLog take no wide or Unicode characters");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    kind_ = sizeof(T) <= sizeof(int) ? Kind::kInt : Kind::kLongLong;
    signed_ = value;
  } else if constexpr (std::is_integral_v<T>) {
    kind_ = sizeof(T) <= sizeof(unsigned) ? Kind::kUnsigned : Kind::kUnsignedLongLong;
    unsigned_ = value;
  } else if constexpr (std::is_floating_point_v<T>) {
    kind_ = std::is_same_v<T, float>    ? Kind::kFloat
            : std::is_same_v<T, double> ? Kind::kDouble
                                        : Kind::kLongDouble;
    floating_ = value;
  } else if constexpr (std::is_enum_v<T> && std::is_convertible_v<T, int>) {
    *this = LogArg(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                       (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>)) {
    kind_ = Kind::kCString;
    c_string_ = value;
  } else if constexpr (std::is_same_v<T, void*> || std::is_same_v<T, const void*> ||
                       std::is_same_v<T, std::nullptr_t>) {
    kind_ = Kind::kPointer;
    pointer_ = value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    kind_ = Kind::kText;
    text_ = value;
  } else {
    static_assert(kNever<T>,
                  "Logf and FormatLog take numbers, characters, text and void pointers only");
  }
}

// FormatLogArgs: the line of `format` with `args`; FormatLog calls it.
std::string FormatLogArgs(std::string_view format, std::initializer_list<LogArg> args);

// FormatLog: the line of `format` with `values` (see above).
template <typename... A>
std::string FormatLog(std::string_view format, const A&... values) {
  return FormatLogArgs(format, {LogArg(values)...});
}

}  // namespace tarvik::code
