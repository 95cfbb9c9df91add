/*
 * Builds the responses of a contract: a success carries only a body, a failure only a message.
 */
#include "tarvik/response.h"

namespace tarvik::code {

Response OK(std::string body) { return Response{StatusOK, {}, std::move(body)}; }

Response Fail(std::string message) { return Response{StatusError, std::move(message), {}}; }

// The status is StatusError whatever the RPC code was; that code survives only inside the text.
Response FailWith(const Err& err) { return Response{StatusError, err.text(), {}}; }

Response Error(const Err& err) { return Response{StatusError, err.text(), {}}; }

Response Errors(std::string message) { return Response{StatusError, std::move(message), {}}; }

}  // namespace tarvik::code
