/*
 * Builds error values, either local ones from plain text or ones that carry an RPC code, and sorts
 * out which codes mean that a thing does not exist. The text and code sit in an immutable shared
 * Rep; an Err without one has empty text.
 */
#include "tarvik/err.h"

#include <array>

namespace tarvik::code {

std::string_view RpcCodeName(RpcCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  // As an unsigned number a negative code becomes huge, so the single bound check covers both
  // ends.
  auto i = static_cast<size_t>(code);
  if (i < kNames.size()) return kNames[i];
  return "Unknown";
}

Err Err::New(std::string text) {
  // A local failure carries kOk as its code, which keeps MeansAbsent from taking it for an absent
  // entry.
  return Err(std::make_shared<const Rep>(Rep{std::move(text), RpcCode::kOk}));
}

Err Err::FromRpc(RpcCode code, std::string_view message) {
  std::string text = "rpc error: code = ";
  text += RpcCodeName(code);
  text += " desc = ";
  text += message;
  return Err(std::make_shared<const Rep>(Rep{std::move(text), code}));
}

const std::string& Err::text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

bool MeansAbsent(const Err& err) {
  switch (err.rpc_code()) {
    case RpcCode::kNotFound:
    // Unknown counts as absent just like NotFound.
    case RpcCode::kUnknown:
      return true;
    default:  // success, a local failure, a failure on the way, a refusal
      return false;
  }
}

BadResultAccess::BadResultAccess(const Err& err)
    : std::logic_error("value of a failed result: " + err.text()), err_(err) {}

const Err ErrMissingInitiator = Err::New("missing initiator");
const Err ErrPermissionDenied = Err::New("you do not have permission to call this method");
const Err ErrBalanceLow = Err::New("balance not enough");

}  // namespace tarvik::code
