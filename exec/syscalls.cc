// Placeholder system calls so that the runtime links; replaced by the real
// ones.
#include "exec/contract_context.h"

namespace tarvik::exec {
namespace {
code::Err Missing() { return code::Err::New("system call not available"); }
}  // namespace

code::Result<code::Response> contractContext::Call(std::string_view, std::string_view,
                                                   std::string_view, const code::ArgMap&) {
  return {{}, Missing()};
}
code::Result<code::Response> contractContext::CrossQuery(std::string_view, const code::ArgMap&) {
  return {{}, Missing()};
}
code::Err contractContext::DeleteObject(std::string_view) { return Missing(); }
code::Err contractContext::EmitEvent(std::string_view, std::string_view) { return Missing(); }
code::Result<std::string> contractContext::GetObject(std::string_view) { return {{}, Missing()}; }
std::unique_ptr<code::Iterator> contractContext::NewIterator(std::string_view, std::string_view) {
  return nullptr;
}
code::Err contractContext::PutObject(std::string_view, std::string_view) { return Missing(); }
code::Result<std::optional<code::Block>> contractContext::QueryBlock(std::string_view) {
  return {{}, Missing()};
}
code::Result<std::optional<code::Transaction>> contractContext::QueryTx(std::string_view) {
  return {{}, Missing()};
}
code::Err contractContext::Transfer(std::string_view, const std::optional<code::BigInt>&) {
  return Missing();
}
void contractContext::PostLog(std::string) {}
code::Err contractContext::EmitJSONText(std::string_view, std::string) { return Missing(); }

}  // namespace tarvik::exec
