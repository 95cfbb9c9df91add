// Response: the result of one contract operation, with its builders and the
// status constants.
//
//   return code::OK("42");              // 200, body "42"
//   return code::Errors("missing to");  // 500, message "missing to"
#pragma once

#include <cstdint>
#include <string>

#include "tarvik/err.h"

namespace tarvik::code {

inline constexpr int64_t StatusOK = 200;
// A Status below StatusErrorThreshold counts as success, from it on as failure.
inline constexpr int64_t StatusErrorThreshold = 400;
inline constexpr int64_t StatusError = 500;

// Response: plain value. Only the low 32 bits of Status reach the node.
struct Response {
  int64_t Status = 0;
  std::string Message;  // failure text; empty on success
  std::string Body;     // result bytes; empty on failure

  bool operator==(const Response&) const = default;
};

// Succeeded: Status below StatusErrorThreshold.
inline bool Succeeded(const Response& r) { return r.Status < StatusErrorThreshold; }

// OK: status 200 with `body`.
Response OK(std::string body);
// Error: status 500 with the error's text.
Response Error(const Err& err);
// Errors: status 500 with `message`.
Response Errors(std::string message);

}  // namespace tarvik::code
