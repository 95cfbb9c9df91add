// The failures of a store: an Err with the code a system call answers them
// with, and their text without the frame that such an Err wears.
#include <string>

#include "devnode/store/state_store.h"

namespace tarvik::devnode {

code::Err StoreFailure(std::string_view what, bool busy) {
  return code::Err::FromRpc(busy ? code::RpcCode::kUnavailable : code::RpcCode::kInternal, what);
}

std::string FailureText(const code::Err& err) {
  const std::string& text = err.text();
  if (err.rpc_code() == code::RpcCode::kOk) return text;
  std::string frame =
      "rpc error: code = " + std::string(code::RpcCodeName(err.rpc_code())) + " desc = ";
  return text.rfind(frame, 0) == 0 ? text.substr(frame.size()) : text;
}

}  // namespace tarvik::devnode
