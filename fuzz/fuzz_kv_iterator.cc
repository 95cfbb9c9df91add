// The key-range walk against a fake node that answers pages of random
// sizes: the keys come strictly ascending, within the range, and exactly the
// fake's keys of the range, none lost and none twice. Inputs are kept to
// 512 bytes (kv_iterator.flags): a few hundred keys already cross pages of
// every size many times, and each longer input only costs more walking.
#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract.pb.h"
#include "exec/contract_context.h"
#include "exec/kv_iterator.h"
#include "tarvik/iterator.h"

namespace sdk = tarvik::contract::sdk;
using tarvik::exec::BridgeCallFunc;

namespace {

// Input: page sizes first (one byte each, up to a 0 byte), then the start
// key, the limit and the keys of the state, each ending at a 0xff byte.
struct Input {
  std::vector<int> pages;
  std::string start, limit;
  std::set<std::string> keys;
};

Input Read(std::string_view data) {
  Input in;
  while (!data.empty() && data[0] != 0) {
    in.pages.push_back(static_cast<unsigned char>(data[0]) % (tarvik::exec::MAX_ITERATOR_CAP + 1));
    data.remove_prefix(1);
  }
  if (!data.empty()) data.remove_prefix(1);
  std::vector<std::string> parts;
  while (!data.empty()) {
    size_t end = data.find('\xff');
    parts.emplace_back(data.substr(0, end));
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
  }
  if (parts.size() > 0) in.start = parts[0];
  if (parts.size() > 1) in.limit = parts[1];
  for (size_t i = 2; i < parts.size(); ++i) in.keys.insert(parts[i]);
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in = Read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (in.limit.empty()) return 0;  // an empty limit reads as no upper bound here
  size_t page_no = 0;
  int requests = 0;
  BridgeCallFunc node = [&](std::string_view method, const google::protobuf::MessageLite& request,
                            google::protobuf::MessageLite* reply) -> tarvik::code::Err {
    if (method != "NewIterator") abort();
    if (++requests > 100000) abort();  // the walk must end
    sdk::IteratorRequest r;
    if (!r.ParseFromString(request.SerializeAsString())) abort();
    if (r.limit() != in.limit || r.cap() != tarvik::exec::MAX_ITERATOR_CAP) abort();
    // A page of 1 .. cap items (a 0 in the input means a full page); only
    // an exhausted range answers an empty page.
    int n =
        in.pages.empty() ? tarvik::exec::MAX_ITERATOR_CAP : in.pages[page_no++ % in.pages.size()];
    if (n == 0) n = tarvik::exec::MAX_ITERATOR_CAP;
    sdk::IteratorResponse out;
    for (auto it = in.keys.lower_bound(r.start());
         it != in.keys.end() && *it < r.limit() && out.items_size() < n; ++it) {
      auto* item = out.add_items();
      item->set_key(*it);
      item->set_value("v" + *it);
    }
    if (!reply->ParseFromString(out.SerializeAsString())) abort();
    return {};
  };
  std::shared_ptr<tarvik::exec::contractContext> ctx(tarvik::exec::newContractContext(1, node));
  std::unique_ptr<tarvik::code::Iterator> it = ctx->NewIterator(in.start, in.limit);
  std::vector<std::string> walked;
  while (it->Next()) {
    std::string key = it->Key();
    if (!walked.empty() && !(walked.back() < key)) abort();  // strictly ascending
    if (key < in.start || !(key < in.limit)) abort();        // within the range
    if (it->Value() != "v" + key) abort();
    walked.push_back(key);
  }
  if (!it->Error().ok()) abort();
  std::vector<std::string> want;
  for (auto k = in.keys.lower_bound(in.start); k != in.keys.end() && *k < in.limit; ++k) {
    want.push_back(*k);
  }
  if (walked != want) abort();  // nothing lost, nothing twice
  return 0;
}
