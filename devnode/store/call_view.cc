#include "devnode/store/call_view.h"

#include <utility>

namespace tarvik::devnode {

CallView::CallView(StateStore& store, std::string contract)
    : store_(store),
      contract_(std::move(contract)),
      reader_(store_, contract_),
      overlay_(reader_) {}

void CallView::Commit() {
  store_.Apply(contract_, overlay_.writes());
  overlay_.Clear();
}

}  // namespace tarvik::devnode
