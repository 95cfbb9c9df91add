/*
 * Turns a method name as sent into one run of a contract operation: the name is title-cased,
 * classified against the contract's export table, then either invoked or answered with a failure
 * response.
 */
#include "exec/dispatch.h"

#include <algorithm>
#include <utility>

#include "exec/title_case.h"

namespace tarvik::exec {

code::Response FailureResponse(std::string message) {
  return code::Response{code::StatusError, std::move(message), ""};
}

code::Response Dispatch(code::Contract& contract, code::Context& ctx, std::string_view methodName) {
  std::string title = TitleCase(methodName);
  const code::Exports& table = contract.exports();
  switch (table.Classify(title)) {
    case code::Exports::Lookup::kMissing:
      // Every contract offers Initialize through its interface, so it is
      // reached by name even when the export table leaves it out.
      if (title == "Initialize") return contract.Initialize(ctx);
      return FailureResponse("bad method " + std::string(methodName));
    case code::Exports::Lookup::kWrongShape:
      return FailureResponse("bad method type " + std::string(methodName));
    case code::Exports::Lookup::kFound:
      break;
  }
  // Only kFound leaves the switch, so Find is asked just for a title the table has classified as
  // callable.
  return table.Find(title)->invoke(contract, ctx);
}

std::vector<std::string> CallableMethods(const code::Contract& contract) {
  std::vector<std::string> names = contract.exports().CallableNames();
  // lower_bound needs the names sorted, and inserting at its position keeps them so: {"Get",
  // "Transfer"} becomes {"Get", "Initialize", "Transfer"}.
  auto at = std::lower_bound(names.begin(), names.end(), "Initialize");
  if (at == names.end() || *at != "Initialize") names.insert(at, "Initialize");
  return names;
}

}  // namespace tarvik::exec
