// Contract: the interface of a contract object, and the export table through
// which a contract names the operations the node may call.
//
// C++ has no reflection, so each contract lists its public operations once:
//
//   class Registry : public code::Contract {
//    public:
//     code::Response Initialize(code::Context& ctx) override;
//     code::Response Put(code::Context& ctx);
//     const code::Exports& exports() const override {
//       static const code::Exports kExports{
//           TARVIK_EXPORT(Registry, Initialize),
//           TARVIK_EXPORT(Registry, Put),
//       };
//       return kExports;
//     }
//   };
//
// The runner title-cases the node's method name ("put" -> "Put") and looks it
// up in the table. An exported member whose shape is not
// (Context&) -> Response is still listed, so that the runner can answer
// "bad method type" instead of "bad method".
//
// The table is written inside a member function of the contract (exports()),
// and each entry is checked against that class: naming a member of another
// class, such as TARVIK_EXPORT(OtherContract, Save) in Registry's table, does
// not compile (the runner would call it on a Registry object). A member of a
// base class of the contract may be listed.
//
// The contract object is built once and serves every call; calls may arrive
// on several threads at once, so a contract that keeps state in its object
// takes a lock of its own.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The helpers every operation may use come with it: arguments
// (<tarvik/args.h>) and typed state (<tarvik/item.h>, <tarvik/map.h>).
#include "tarvik/args.h"
#include "tarvik/context.h"
#include "tarvik/item.h"
#include "tarvik/map.h"
#include "tarvik/response.h"

namespace tarvik::code {

class Contract;

// Operation: one entry of an export table.
struct Operation {
  std::string name;
  // Set only when the member has the shape (Context&) -> Response.
  std::function<Response(Contract&, Context&)> invoke;
  bool callable() const { return static_cast<bool>(invoke); }
};

// Exports: the table of a contract's public operations, by exact name.
class Exports {
 public:
  enum class Lookup { kFound, kMissing, kWrongShape };

  Exports(std::initializer_list<Operation> ops);

  // Find: the entry named exactly `name`, or nullptr.
  const Operation* Find(std::string_view name) const;
  // Classify: whether `name` is callable, missing or of another shape.
  Lookup Classify(std::string_view name) const;
  // CallableNames: the names of the callable entries, in byte order.
  std::vector<std::string> CallableNames() const;

 private:
  std::map<std::string, Operation, std::less<>> ops_;
};

class Contract {
 public:
  virtual ~Contract() = default;
  // Initialize: sets the contract up; every contract offers it (and lists it
  // in its export table).
  virtual Response Initialize(Context& ctx) = 0;
  // exports: the operations the node may call by name.
  virtual const Exports& exports() const = 0;
};

// IsOperationShape: true for the member-function types (Context&) -> Response.
template <typename M>
struct IsOperationShape : std::false_type {};
template <>
struct IsOperationShape<Response(Context&)> : std::true_type {};
template <>
struct IsOperationShape<Response(Context&) noexcept> : std::true_type {};
template <>
struct IsOperationShape<Response(Context&) const> : std::true_type {};
template <>
struct IsOperationShape<Response(Context&) const noexcept> : std::true_type {};

// MakeOperation: an export-table entry named `name` for member `member` of
// class C, in the table of class Owner; `owner` is the `this` of the member
// function that builds the table, used only for its type. The member's shape
// is seen at compile time; only (Context&) -> Response is callable, every
// other member is recorded as being of another shape.
//
//   code::MakeOperation<Registry>(this, "put-all", &Registry::PutAll)
template <typename C, typename Owner, typename M>
Operation MakeOperation(const Owner* /*owner*/, std::string name, M C::*member) {
  static_assert(std::is_base_of_v<Contract, C>, "exported class must derive from code::Contract");
  static_assert(std::is_base_of_v<C, Owner>,
                "an export table may name only members of its own contract class (or of a base "
                "of it): the runner calls the member on the object whose table it is");
  Operation op{std::move(name), {}};
  if constexpr (IsOperationShape<M>::value) {
    op.invoke = [member](Contract& contract, Context& ctx) -> Response {
      return (static_cast<C&>(contract).*member)(ctx);
    };
  }
  return op;
}

}  // namespace tarvik::code

// TARVIK_EXPORT: an export-table entry named exactly as the member; used in a
// member function of the contract whose table it is (it names `this`).
#define TARVIK_EXPORT(Class, Member) \
  ::tarvik::code::MakeOperation<Class>(this, #Member, &Class::Member)
