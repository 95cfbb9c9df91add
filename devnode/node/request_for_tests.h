// Request: a top-level call for devnode's tests, made by `initiator`.
//
//   CallOutcome out = node->Call("a", Request("incr", {{"key", "n"}}));
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "devnode/node/invoker.h"

namespace tarvik::devnode {

inline InvokeRequest Request(std::string method,
                             std::vector<std::pair<std::string, std::string>> args = {},
                             std::string initiator = "alice") {
  InvokeRequest request;
  request.method = std::move(method);
  request.args = std::move(args);
  request.initiator = std::move(initiator);
  return request;
}

}  // namespace tarvik::devnode
