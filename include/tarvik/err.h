// Err: the error value of the runtime. Empty on success; a failure carries a
// text and, when it came from a remote call, the gRPC status code.
// Result<T>: a value or an Err, the answer of an operation that yields a
// value or fails. Its value is reached only through a check: reading the
// value of a failure throws BadResultAccess, naming the failure, so a
// forgotten test fails the call with a clear text instead of going on with
// an empty value.
//
//   code::Err e = ctx.PutObject("k", "v");
//   if (e.failed()) return code::FailWith(e);
//
//   code::Result<std::string> got = ctx.GetObject("k");
//   if (!got.ok()) return code::FailWith(got.err());
//   Use(*got);  // or got.value()
//
// An Err is cheap to copy (one shared pointer). Two Err values are the same
// error when they share one representation: `SameAs` compares identity, which
// is how the shared error values (ErrMissingInitiator, ...) are recognised.
// Thread-safe: an Err never changes after it is made.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarvik::code {

// RpcCode: the gRPC status codes, with their numeric values.
enum class RpcCode : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// RpcCodeName: the upper-camel-case name of a code ("NotFound", "Canceled").
std::string_view RpcCodeName(RpcCode code);

class [[nodiscard]] Err {
 public:
  // Success.
  Err() = default;

  // New: a failure with `text` and no gRPC code (RpcCode::kUnknown is *not*
  // implied; rpc_code() answers kOk for local failures).
  static Err New(std::string text);

  // FromRpc: a failed remote call. The text is
  // "rpc error: code = <Name> desc = <message>".
  static Err FromRpc(RpcCode code, std::string_view message);

  bool ok() const { return rep_ == nullptr; }
  bool failed() const { return rep_ != nullptr; }

  // text: the failure's text; empty on success.
  const std::string& text() const;

  // rpc_code: the gRPC code of a failed remote call, kOk otherwise.
  RpcCode rpc_code() const { return rep_ ? rep_->code : RpcCode::kOk; }

  // SameAs: true when both are success or both are the very same failure.
  bool SameAs(const Err& other) const { return rep_ == other.rep_; }

  // IgnoreError: marks a deliberately dropped error.
  void IgnoreError() const {}

 private:
  struct Rep {
    std::string text;
    RpcCode code;
  };
  explicit Err(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// MeansAbsent: whether a failed read is the node saying that state holds no
// value for the key. A node answers an absent key with NotFound, or with
// Unknown when its handler returns a plain failure; it answers nothing else
// that way. Every other failure says nothing about the key: a failure on the
// way to or from the node (Unavailable, Canceled, DeadlineExceeded,
// ResourceExhausted, Internal, DataLoss), a refusal by the node
// (PermissionDenied, FailedPrecondition, Aborted, InvalidArgument, ...), or
// one made locally before anything was sent. A contract that took any of
// those as "absent" would see empty state in a moment when the node cannot
// be asked, and a later write would replace what it could not see. So a
// read that fails for any reason but these two fails the operation.
bool MeansAbsent(const Err& err);

// The shared error values offered to contract code, made once at start-up.
extern const Err ErrMissingInitiator;  // "missing initiator"
extern const Err ErrPermissionDenied;  // "you do not have permission to call this method"
extern const Err ErrBalanceLow;        // "balance not enough"

// BadResultAccess: the value of a failed Result was read. what() is
// "value of a failed result: " and the failure's text.
class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(const Err& err);
  const Err& err() const { return err_; }

 private:
  Err err_;
};

// Result: a value (ok) or a failure, never both. Made from a value or from a
// failed Err, implicitly, so an operation returns either:
//
//   code::Result<int> Parse(std::string_view text) {
//     if (text.empty()) return code::Err::New("empty");
//     return 7;
//   }
//
// A Result made from a successful Err is a failure that says so: there is no
// value to hand back.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <typename U = T>
  requires(std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, Result> &&
           !std::same_as<std::remove_cvref_t<U>, Err>) Result(U&& value)
      : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT: implicit

  Result(Err err)  // NOLINT: implicit
      : err_(err.failed() ? std::move(err)
                          : Err::New("a result made from a success holds no value")) {}

  bool ok() const { return value_.has_value(); }
  // err: the failure; a success Err when ok().
  const Err& err() const { return err_; }

  // value: the value; throws BadResultAccess on a failure.
  const T& value() const& { return Checked(), *value_; }
  T& value() & { return Checked(), *value_; }
  T&& value() && { return Checked(), std::move(*value_); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // value_or: the value, or `fallback` on a failure.
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void Checked() const {
    if (!value_) throw BadResultAccess(err_);
  }

  std::optional<T> value_;
  Err err_;
};

}  // namespace tarvik::code
