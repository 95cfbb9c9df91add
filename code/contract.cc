/*
 * Keeps a contract's operations by name and tells a name that is not there from one whose
 * operation cannot be called.
 */
#include "tarvik/contract.h"

namespace tarvik::code {

Exports::Exports(std::initializer_list<Operation> ops) {
  // When a name is listed twice, the later operation replaces the earlier one.
  for (const Operation& op : ops) ops_.insert_or_assign(op.name, op);
}

const Operation* Exports::Find(std::string_view name) const {
  auto it = ops_.find(name);
  // The pointer leads into ops_, so it must not outlive this object.
  return it == ops_.end() ? nullptr : &it->second;
}

Exports::Lookup Exports::Classify(std::string_view name) const {
  const Operation* op = Find(name);
  if (op == nullptr) return Lookup::kMissing;
  return op->callable() ? Lookup::kFound : Lookup::kWrongShape;
}

std::vector<std::string> Exports::CallableNames() const {
  std::vector<std::string> out;
  for (const auto& [name, op] : ops_) {
    if (op.callable()) out.push_back(name);
  }
  return out;
}

}  // namespace tarvik::code
