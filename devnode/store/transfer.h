// RecordedTransfer: native units moved from one account to another, as a
// call recorded it (the amount in base-10 text).
#pragma once

#include <string>

namespace tarvik::devnode {

struct RecordedTransfer {
  std::string from;
  std::string to;
  std::string amount;
};

}  // namespace tarvik::devnode
