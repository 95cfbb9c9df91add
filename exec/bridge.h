// BridgeCallFunc: the syscall bridge of one call. Sends one unary request
// "/tarvik.contract.svc.Syscall/<method>" to the node and fills `reply`; on
// failure `reply` is not to be read.
#pragma once

#include <google/protobuf/message_lite.h>

#include <functional>
#include <string_view>

#include "tarvik/err.h"

namespace tarvik::exec {

using BridgeCallFunc =
    std::function<code::Err(std::string_view method, const google::protobuf::MessageLite& request,
                            google::protobuf::MessageLite* reply)>;

}  // namespace tarvik::exec
