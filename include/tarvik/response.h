// Response: the result of one contract operation, with its builders and the
// status constants.
//
//   return code::OK("42");                   // 200, body "42"
//   return code::Fail("missing to");         // 500, message "missing to"
//   return code::FailWith(stored.err());     // 500, the error's text
//
// OKJSON, an OK response with a JSON body, is in the opt-in <tarvik/json.h>.
// These builders never fail.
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
// Fail: status 500 with `message`, a text the contract writes ("missing
// to"). It travels as a text field: keep it valid UTF-8.
Response Fail(std::string message);
// FailWith: status 500 with the text of `err`, a failure the contract was
// handed (a failed read, a failed argument, a shared error value).
Response FailWith(const Err& err);

// Error and Errors: the earlier names of FailWith and Fail, kept so that
// existing code builds; new code uses FailWith and Fail, whose names do not
// differ by one letter.
Response Error(const Err& err);
Response Errors(std::string message);

}  // namespace tarvik::code
