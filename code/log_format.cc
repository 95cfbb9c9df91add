#include "tarvik/log_format.h"

#include <fmt/args.h>
#include <fmt/printf.h>

#include <exception>
#include <functional>

namespace tarvik::code {

std::string FormatLogArgs(std::string_view format, std::initializer_list<LogArg> args) {
  try {
    // Each argument goes to fmt as the type fmt::sprintf would have seen, so
    // every directive checks and prints it as it would there.
    fmt::dynamic_format_arg_store<fmt::printf_context> store;
    store.reserve(args.size(), 0);
    for (const LogArg& arg : args) {
      switch (arg.kind_) {
        case LogArg::Kind::kInt:
          store.push_back(static_cast<int>(arg.signed_));
          break;
        case LogArg::Kind::kUnsigned:
          store.push_back(static_cast<unsigned>(arg.unsigned_));
          break;
        case LogArg::Kind::kLongLong:
          store.push_back(arg.signed_);
          break;
        case LogArg::Kind::kUnsignedLongLong:
          store.push_back(arg.unsigned_);
          break;
        case LogArg::Kind::kBool:
          store.push_back(arg.signed_ != 0);
          break;
        case LogArg::Kind::kChar:
          store.push_back(static_cast<char>(arg.signed_));
          break;
        case LogArg::Kind::kFloat:
          store.push_back(static_cast<float>(arg.floating_));
          break;
        case LogArg::Kind::kDouble:
          store.push_back(static_cast<double>(arg.floating_));
          break;
        case LogArg::Kind::kLongDouble:
          store.push_back(arg.floating_);
          break;
        case LogArg::Kind::kCString:
          // By reference: the store would otherwise copy it into a string,
          // which fmt formats as text, not as a C string (a null one prints
          // "(null)", and %p prints its address).
          store.push_back(std::cref(arg.c_string_));
          break;
        case LogArg::Kind::kText:
          store.push_back(fmt::string_view(arg.text_.data(), arg.text_.size()));
          break;
        case LogArg::Kind::kPointer:
          store.push_back(arg.pointer_);
          break;
      }
    }
    return fmt::vsprintf(fmt::string_view(format.data(), format.size()), store);
  } catch (const std::exception& e) {
    std::string out(format);
    out += " %!(";
    out += e.what();
    out += ")";
    return out;
  }
}

}  // namespace tarvik::code
