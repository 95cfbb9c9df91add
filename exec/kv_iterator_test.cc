// kvIterator against a scripted bridge: paging, next start keys, the end of
// the walk and failed pages.
#include "exec/kv_iterator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "code/escape.h"
#include "contract.pb.h"
#include "exec/contract_context.h"
#include "exec/fake_bridge.h"

namespace tarvik::exec {
namespace {

namespace sdk = contract::sdk;

constexpr int64_t kIteratorCtxid = 77;

std::string KeyOf(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%03d", i);
  return buf;
}

// Page: a reply holding the items KeyOf(from) .. KeyOf(to - 1), each with
// value "v" + key.
sdk::IteratorResponse Page(int from, int to) {
  sdk::IteratorResponse page;
  for (int i = from; i < to; ++i) {
    auto* item = page.add_items();
    item->set_key(KeyOf(i));
    item->set_value("v" + KeyOf(i));
  }
  return page;
}

sdk::IteratorResponse PageOfKeys(const std::vector<std::string>& keys) {
  sdk::IteratorResponse page;
  for (const auto& k : keys) page.add_items()->set_key(k);
  return page;
}

struct IteratorFixture {
  FakeBridge node;  // answers an empty page once its script is used up
  std::unique_ptr<contractContext> ctx = newContractContext(kIteratorCtxid, node.Func());

  sdk::IteratorRequest RequestAt(size_t i) const {
    sdk::IteratorRequest r;
    EXPECT_EQ(node.calls().at(i).method, "NewIterator");
    EXPECT_TRUE(r.ParseFromString(node.calls().at(i).bytes));
    return r;
  }
};

TEST(KvIteratorTest, EmptyRange) {
  IteratorFixture f;
  auto it = f.ctx->NewIterator("a", "b");
  EXPECT_TRUE(f.node.calls().empty()) << "made lazily";
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Error().ok());
  EXPECT_EQ(f.node.calls().size(), 1u);
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(f.node.calls().size(), 1u) << "an ended walk sends nothing";
}

TEST(KvIteratorTest, PagesOf100And100And50) {
  IteratorFixture f;
  f.node.Reply(Page(0, 100));
  f.node.Reply(Page(100, 200));
  f.node.Reply(Page(200, 250));
  auto it = f.ctx->NewIterator("k", std::string("l\0", 2));
  int n = 0;
  while (it->Next()) {
    ASSERT_EQ(it->Key(), KeyOf(n));
    ASSERT_EQ(it->Value(), "v" + KeyOf(n));
    ++n;
  }
  EXPECT_EQ(n, 250);
  EXPECT_TRUE(it->Error().ok());
  ASSERT_EQ(f.node.calls().size(), 4u);

  // Every page: the call's header, the unchanged limit, the cap; the start
  // moves past the last key received.
  const std::string starts[] = {"k", KeyOf(99) + '\0', KeyOf(199) + '\0', KeyOf(249) + '\0'};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    sdk::IteratorRequest r = f.RequestAt(i);
    EXPECT_EQ(r.header().ctxid(), kIteratorCtxid);
    EXPECT_EQ(r.limit(), std::string("l\0", 2));
    EXPECT_EQ(r.cap(), MAX_ITERATOR_CAP);
    EXPECT_EQ(code::PrintableBytes(r.start()), code::PrintableBytes(starts[i]));
  }
  EXPECT_EQ(MAX_ITERATOR_CAP, 100);
}

TEST(KvIteratorTest, NextStartIsLastKeyAndZeroByte) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string next_start;
  } cases[] = {
      {"a", {"a"}, std::string("a\0", 2)},
      {"empty key", {""}, std::string("\0", 1)},
      {"last of several", {"a", "b\0", "c\xff"}, std::string("c\xff\0", 3)},
      {"ends in zero byte", {std::string("x\0", 2)}, std::string("x\0\0", 3)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    IteratorFixture f;
    f.node.Reply(PageOfKeys(tc.keys));
    auto it = f.ctx->NewIterator("", "");
    for (const auto& k : tc.keys) {
      ASSERT_TRUE(it->Next());
      EXPECT_EQ(it->Key(), k);
    }
    EXPECT_FALSE(it->Next());
    ASSERT_EQ(f.node.calls().size(), 2u);
    EXPECT_EQ(code::PrintableBytes(f.RequestAt(1).start()), code::PrintableBytes(tc.next_start));
  }
}

// RangeNode: a node over sorted state that answers each page request with
// the keys from its start (inclusive) up to its limit (exclusive), at most
// `page` of them, so that page boundaries fall where a test wants them.
struct RangeNode {
  std::map<std::string, std::string> state;
  int page;
  int sent = 0;  // items sent over all pages

  BridgeCallFunc Func() {
    return [this](std::string_view method, const google::protobuf::MessageLite& request,
                  google::protobuf::MessageLite* reply) -> code::Err {
      if (method != "NewIterator") return code::Err::New("unexpected " + std::string(method));
      sdk::IteratorRequest r;
      r.ParseFromString(request.SerializeAsString());
      sdk::IteratorResponse out;
      for (auto it = state.lower_bound(r.start());
           it != state.end() && it->first < r.limit() && out.items_size() < page; ++it) {
        auto* item = out.add_items();
        item->set_key(it->first);
        item->set_value(it->second);
      }
      sent += out.items_size();
      reply->ParseFromString(out.SerializeAsString());
      return code::Err();
    };
  }
};

// Keys that extend the last key of a page with a 0x00 byte (composite keys
// such as "M" + name + 0x00 + key) are handed out like every other key, and
// no key is fetched twice, wherever the page boundaries fall.
TEST(KvIteratorTest, KeysExtendingThePagesLastKeyWithZeroAreHandedOut) {
  const std::string z(1, '\0');
  const std::vector<std::string> keys = {
      "M",
      "Mbal",
      "Mbal" + z,
      "Mbal" + z + z,
      "Mbal" + z + "alice",
      "Mbal" + z + "alice" + z,
      "Mbal" + z + "bob",
      "Mbal\x01",
      "Mballot" + z + "x",
      "N",
  };
  for (int page : {1, 2, 3, 100}) {
    SCOPED_TRACE("pages of " + std::to_string(page));
    RangeNode node{{}, page};
    for (const std::string& k : keys) node.state[k] = "v" + k;
    node.state["Z"] = "beyond the limit";
    std::unique_ptr<contractContext> ctx = newContractContext(kIteratorCtxid, node.Func());
    auto it = ctx->NewIterator("M", "O");
    std::vector<std::string> walked;
    while (it->Next()) {
      walked.push_back(it->Key());
      EXPECT_EQ(it->Value(), "v" + it->Key());
    }
    EXPECT_TRUE(it->Error().ok());
    ASSERT_EQ(walked.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
      EXPECT_EQ(code::PrintableBytes(walked[i]), code::PrintableBytes(keys[i]));
    EXPECT_EQ(node.sent, static_cast<int>(keys.size())) << "a key was fetched twice";
  }
}

TEST(KvIteratorTest, FailedSecondPage) {
  IteratorFixture f;
  f.node.Reply(Page(0, 2));
  const code::Err failure = code::Err::FromRpc(code::RpcCode::kUnavailable, "gone");
  f.node.Fail(failure);
  auto it = f.ctx->NewIterator("", "");
  ASSERT_TRUE(it->Next());
  ASSERT_TRUE(it->Next());
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Error().SameAs(failure)) << it->Error().text();
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Error().SameAs(failure));
  EXPECT_EQ(f.node.calls().size(), 2u) << "a failed walk is not retried";
  // The current item survives the failure.
  EXPECT_EQ(it->Key(), KeyOf(1));
  EXPECT_EQ(it->Value(), "v" + KeyOf(1));
}

TEST(KvIteratorTest, CurrentItemSurvivesTheEnd) {
  IteratorFixture f;
  f.node.Reply(Page(0, 3));
  auto it = f.ctx->NewIterator("", "");
  while (it->Next()) {
  }
  EXPECT_TRUE(it->Error().ok());
  EXPECT_EQ(it->Key(), KeyOf(2));
  EXPECT_EQ(it->Value(), "v" + KeyOf(2));
}

TEST(KvIteratorTest, KeyAndValueBeforeFirstNextAreEmpty) {
  IteratorFixture f;
  f.node.Reply(Page(0, 1));
  auto it = f.ctx->NewIterator("", "");
  EXPECT_EQ(it->Key(), "");
  EXPECT_EQ(it->Value(), "");
  EXPECT_TRUE(f.node.calls().empty());
}

TEST(KvIteratorTest, CloseThenNextGoesOn) {
  IteratorFixture f;
  f.node.Reply(Page(0, 2));
  auto it = f.ctx->NewIterator("", "");
  ASSERT_TRUE(it->Next());
  it->Close();
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), KeyOf(1));
  it->Close();
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Error().ok());
  EXPECT_EQ(f.node.calls().size(), 2u);
}

TEST(KvIteratorTest, LongPageIsHandedOutWhole) {
  IteratorFixture f;
  f.node.Reply(Page(0, 150));  // more than the cap asked for
  auto it = f.ctx->NewIterator("", "");
  int n = 0;
  while (it->Next()) ++n;
  EXPECT_EQ(n, 150);
  EXPECT_EQ(f.node.calls().size(), 2u);
}

}  // namespace
}  // namespace tarvik::exec
