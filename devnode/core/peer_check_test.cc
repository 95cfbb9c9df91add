#include "devnode/core/peer_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tarvik::devnode {
namespace {

namespace fs = std::filesystem;

Endpoint V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  Endpoint e;
  e.address[10] = 0xff;
  e.address[11] = 0xff;
  e.address[12] = a;
  e.address[13] = b;
  e.address[14] = c;
  e.address[15] = d;
  e.port = port;
  return e;
}

TEST(ParsePeerTest, ReadsTheAddressesGrpcNamesAndNothingElse) {
  Endpoint loopback6;
  loopback6.address[15] = 1;
  loopback6.port = 40000;
  struct Case {
    const char* peer;
    std::optional<Endpoint> want;
  } cases[] = {
      {"ipv4:127.0.0.1:40000", V4(127, 0, 0, 1, 40000)},
      {"ipv4:10.1.2.3:1", V4(10, 1, 2, 3, 1)},
      {"ipv6:[::1]:40000", loopback6},
      {"ipv6:%5B::1%5D:40000", loopback6},  // as newer gRPC writes it
      {"ipv6:[::ffff:127.0.0.1]:40000", V4(127, 0, 0, 1, 40000)},
      {"ipv4:127.0.0.1:65536", std::nullopt},
      {"ipv4:127.0.0.1:", std::nullopt},
      {"ipv4:127.0.0.1", std::nullopt},
      {"ipv4:127.0.0.1:4x", std::nullopt},
      {"ipv4:::1:40000", std::nullopt},
      {"ipv6:::1:40000", std::nullopt},  // no brackets
      {"ipv6:[::1]:40000%", std::nullopt},
      {"unix:/tmp/node.sock", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePeer(c.peer), c.want) << c.peer;
  // A link-local peer keeps its address; the zone names an interface.
  for (const char* peer : {"ipv6:[fe80::1%eth0]:40000", "ipv6:%5Bfe80::1%25eth0%5D:40000"}) {
    std::optional<Endpoint> zoned = ParsePeer(peer);
    ASSERT_TRUE(zoned.has_value()) << peer;
    EXPECT_EQ(zoned->address[0], 0xfe) << peer;
    EXPECT_EQ(zoned->address[15], 1) << peer;
  }
}

// FakeProc: a folder laid out like /proc: net/tcp, net/tcp6 and the fd
// links of some processes. Rows are written as the kernel writes them on a
// little-endian machine.
class FakeProc {
 public:
  FakeProc() {
    root_ = fs::temp_directory_path() /
            ("peer-check-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "net");
  }
  ~FakeProc() { fs::remove_all(root_); }

  std::string root() const { return root_.string(); }

  // Table: writes net/tcp or net/tcp6 with rows "LOCAL REMOTE INODE".
  void Table(const std::string& name, const std::vector<std::string>& rows) {
    std::ofstream out(root_ / "net" / name);
    out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
           "timeout inode\n";
    int slot = 0;
    for (const std::string& row : rows) {
      std::istringstream in(row);
      std::string local, remote, inode;
      in >> local >> remote >> inode;
      out << "   " << slot++ << ": " << local << " " << remote
          << " 01 00000000:00000000 00:00000000 00000000     0        0 " << inode
          << " 1 0000000000000000 20 4 30 10 -1\n";
    }
  }
  void RemoveTables() {
    fs::remove(root_ / "net" / "tcp");
    fs::remove(root_ / "net" / "tcp6");
  }
  // Link: /PID/fd/FD points to `target` ("socket:[123]").
  void Link(pid_t pid, int fd, const std::string& target) {
    fs::path dir = root_ / std::to_string(pid) / "fd";
    fs::create_directories(dir);
    fs::remove(dir / std::to_string(fd));
    fs::create_symlink(target, dir / std::to_string(fd));
  }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// 127.0.0.1:40000 (the peer), 127.0.0.1:8080 (the node), ::1 likewise.
constexpr char kPeer4[] = "0100007F:9C40";
constexpr char kNode4[] = "0100007F:1F90";
constexpr char kPeer6[] = "00000000000000000000000001000000:9C40";
constexpr char kNode6[] = "00000000000000000000000001000000:1F90";
constexpr char kPeerMapped[] = "0000000000000000FFFF00000100007F:9C40";
constexpr char kNodeMapped[] = "0000000000000000FFFF00000100007F:1F90";
constexpr pid_t kProgram = 100;
constexpr pid_t kOther = 200;

TEST(PeerCheckTest, FindsTheProcessThatHoldsThePeersSocket) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows as x86 has them";
  using R = std::vector<std::string>;
  auto row = [](const char* local, const char* remote, const char* inode) {
    return std::string(local) + " " + remote + " " + inode;
  };
  constexpr auto kOwned = PeerCheck::kOwned;
  constexpr auto kNotOwned = PeerCheck::kNotOwned;
  struct Case {
    const char* name;
    PeerCheck::Verdict want;
    R tcp;
    R tcp6 = {};
    const char* listen_host = "127.0.0.1";
    const char* peer = "ipv4:127.0.0.1:40000";
  } cases[] = {
      {"the program's connection", kOwned, {row(kPeer4, kNode4, "111")}},
      {"another process's connection", kNotOwned, {row(kPeer4, kNode4, "222")}},
      {"the node's own end is not the peer's", kNotOwned, {row(kNode4, kPeer4, "111")}},
      {"the program's socket from that address goes elsewhere",
       kNotOwned,
       {row(kPeer4, "0100007F:0050", "111"), row(kPeer4, kNode4, "222")}},
      {"no such connection here", kNotOwned, {row("0100007F:9C41", kNode4, "111")}},
      {"a closing socket holds no inode", kNotOwned, {row(kPeer4, kNode4, "0")}},
      {"over IPv6", kOwned, {}, {row(kPeer6, kNode6, "111")}, "[::1]", "ipv6:[::1]:40000"},
      {"IPv6 written with escapes",
       kOwned,
       {},
       {row(kPeer6, kNode6, "111")},
       "[::1]",
       "ipv6:%5B::1%5D:40000"},
      {"a dual-stack socket to an IPv4 node", kOwned, {}, {row(kPeerMapped, kNodeMapped, "111")}},
      {"a node on every address", kOwned, {row(kPeer4, kNode4, "111")}, {}, "0.0.0.0"},
      {"not TCP",
       PeerCheck::kUnknown,
       {row(kPeer4, kNode4, "111")},
       {},
       "127.0.0.1",
       "unix:/tmp/node.sock"},
  };
  for (const Case& c : cases) {
    FakeProc proc;
    proc.Table("tcp", c.tcp);
    proc.Table("tcp6", c.tcp6);
    proc.Link(kProgram, 0, "/dev/null");
    proc.Link(kProgram, 7, "socket:[111]");
    proc.Link(kOther, 3, "socket:[222]");
    PeerCheck peers(proc.root());
    peers.AddListener(c.listen_host, 8080);
    EXPECT_EQ(peers.Check(c.peer, kProgram).verdict, c.want) << c.name;
  }
}

TEST(PeerCheckTest, WhatCannotBeReadIsUnknownAndAGoneProcessOwnsNothing) {
  FakeProc proc;
  PeerCheck peers(proc.root());
  peers.AddListener("127.0.0.1", 8080);
  EXPECT_EQ(peers.Check("ipv4:127.0.0.1:40000", kProgram).verdict, PeerCheck::kUnknown)
      << "no net/tcp";
  EXPECT_EQ(peers.Check("ipv4:127.0.0.1:40000", kProgram).why,
            "cannot read " + proc.root() + "/net/tcp: No such file or directory, nor " +
                proc.root() + "/net/tcp6: No such file or directory");
  proc.Table("tcp", {std::string(kPeer4) + " " + kNode4 + " 111"});
  EXPECT_EQ(peers.Check("ipv4:127.0.0.1:40000", kProgram).verdict, PeerCheck::kNotOwned)
      << "no such process";
  EXPECT_EQ(PeerCheck("/nonexistent").Check("ipv4:127.0.0.1:40000", kProgram).verdict,
            PeerCheck::kUnknown);
}

// Where the node listens on every address, two live connections can show
// one peer: a request may be either's, so both must be the program's, and
// no verdict is kept.
TEST(PeerCheckTest, AnAmbiguousPeerCountsOnlyWhenAllItsConnectionsAreTheProgram) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows as x86 has them";
  FakeProc proc;
  proc.Table("tcp", {std::string(kPeer4) + " " + kNode4 + " 111",
                     std::string(kPeer4) + " 0200007F:1F90 222"});
  proc.Link(kProgram, 7, "socket:[111]");
  PeerCheck peers(proc.root());
  peers.AddListener("0.0.0.0", 8080);
  EXPECT_EQ(peers.Check("ipv4:127.0.0.1:40000", kProgram).verdict, PeerCheck::kNotOwned);
  proc.Link(kProgram, 8, "socket:[222]");
  EXPECT_EQ(peers.Check("ipv4:127.0.0.1:40000", kProgram).verdict, PeerCheck::kOwned);
  EXPECT_EQ(peers.Kept(), 0u);
}

TEST(PeerCheckTest, AVerdictIsKeptWhileTheProgramHoldsTheSocket) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows as x86 has them";
  const std::string peer = "ipv4:127.0.0.1:40000";
  FakeProc proc;
  proc.Table("tcp", {std::string(kPeer4) + " " + kNode4 + " 111"});
  proc.Link(kProgram, 7, "socket:[111]");
  PeerCheck peers(proc.root());
  peers.AddListener("127.0.0.1", 8080);
  ASSERT_EQ(peers.Check(peer, kProgram).verdict, PeerCheck::kOwned);
  EXPECT_EQ(peers.Kept(), 1u);

  // Kept: the socket tables are not read again.
  proc.RemoveTables();
  EXPECT_EQ(peers.Check(peer, kProgram).verdict, PeerCheck::kOwned);
  // Kept for that process only.
  proc.Table("tcp", {std::string(kPeer4) + " " + kNode4 + " 111"});
  EXPECT_EQ(peers.Check(peer, kOther).verdict, PeerCheck::kNotOwned);

  // The program closed that connection, and another process connected
  // from the same address: the kept verdict goes.
  proc.Table("tcp", {std::string(kPeer4) + " " + kNode4 + " 333"});
  proc.Link(kProgram, 7, "socket:[999]");
  proc.Link(kOther, 4, "socket:[333]");
  EXPECT_EQ(peers.Check(peer, kProgram).verdict, PeerCheck::kNotOwned);
  EXPECT_EQ(peers.Kept(), 0u);
  EXPECT_EQ(peers.Check(peer, kOther).verdict, PeerCheck::kOwned);

  // A verdict against is not kept: the program may connect from there later.
  proc.Table("tcp", {std::string(kPeer4) + " " + kNode4 + " 444"});
  EXPECT_EQ(peers.Check(peer, kProgram).verdict, PeerCheck::kNotOwned);
  proc.Link(kProgram, 9, "socket:[444]");
  EXPECT_EQ(peers.Check(peer, kProgram).verdict, PeerCheck::kOwned);
}

// Over the very connection checked before, nothing is read again; over
// another one from the same address, the socket is looked at again.
TEST(PeerCheckTest, TheConnectionCheckedBeforeIsNotReadAgain) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows as x86 has them";
  const std::string peer = "ipv4:127.0.0.1:40000";
  FakeProc proc;
  proc.Table("tcp", {std::string(kPeer4) + " " + kNode4 + " 111"});
  proc.Link(kProgram, 7, "socket:[111]");
  PeerCheck peers(proc.root());
  peers.AddListener("127.0.0.1", 8080);
  PeerCheck::Connection first = std::make_shared<int>(1);
  ASSERT_EQ(peers.Check(peer, kProgram, first).verdict, PeerCheck::kOwned);

  // Nothing left to read: only the connection's name says it.
  proc.RemoveTables();
  proc.Link(kProgram, 7, "socket:[999]");
  EXPECT_EQ(peers.Check(peer, kProgram, first).verdict, PeerCheck::kOwned);
  EXPECT_EQ(peers.Check(peer, kOther, first).verdict, PeerCheck::kUnknown)
      << "for that process only";

  // Another connection from that address, of another process.
  PeerCheck::Connection second = std::make_shared<int>(2);
  proc.Table("tcp", {std::string(kPeer4) + " " + kNode4 + " 333"});
  proc.Link(kOther, 4, "socket:[333]");
  EXPECT_EQ(peers.Check(peer, kProgram, second).verdict, PeerCheck::kNotOwned);
  EXPECT_EQ(peers.Check(peer, kOther, second).verdict, PeerCheck::kOwned);
}

// A handle that comes with two peers names no single connection: handles
// are no longer trusted, and each check looks at the socket again.
TEST(PeerCheckTest, AHandleSharedByTwoPeersIsIgnored) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows as x86 has them";
  FakeProc proc;
  proc.Table("tcp", {std::string(kPeer4) + " " + kNode4 + " 111",
                     std::string("0100007F:9C41 ") + kNode4 + " 112"});
  proc.Link(kProgram, 7, "socket:[111]");
  proc.Link(kProgram, 8, "socket:[112]");
  PeerCheck peers(proc.root());
  peers.AddListener("127.0.0.1", 8080);
  PeerCheck::Connection shared = std::make_shared<int>(0);
  ASSERT_EQ(peers.Check("ipv4:127.0.0.1:40000", kProgram, shared).verdict, PeerCheck::kOwned);
  ASSERT_EQ(peers.Check("ipv4:127.0.0.1:40001", kProgram, shared).verdict, PeerCheck::kOwned);
  proc.Link(kProgram, 7, "socket:[999]");
  EXPECT_EQ(peers.Check("ipv4:127.0.0.1:40000", kProgram, shared).verdict, PeerCheck::kNotOwned);
}

// The socket tables are read in pieces while connections come and go, so a
// read can miss a row: a connection found nowhere is looked for again, up
// to kLooksBeforeRefusing times, before it is refused.
TEST(PeerCheckTest, AConnectionMissedByAReadIsLookedForAgain) {
  static_assert(PeerCheck::kLooksBeforeRefusing == 3, "the cases below look three times");
  TcpSocket program;
  program.local = V4(127, 0, 0, 1, 40000);
  program.remote = V4(127, 0, 0, 1, 8080);
  program.state = 1;
  program.inode = 111;
  const std::vector<TcpSocket> missed;
  const std::vector<TcpSocket> found = {program};
  struct Case {
    const char* name;
    std::vector<std::vector<TcpSocket>> reads;  // what each read of the tables shows
    PeerCheck::Verdict want;
    size_t looks;
  } cases[] = {
      {"found at once", {found}, PeerCheck::kOwned, 1},
      {"missed once", {missed, found}, PeerCheck::kOwned, 2},
      {"missed twice", {missed, missed, found}, PeerCheck::kOwned, 3},
      {"found at no look", {missed, missed, missed, found}, PeerCheck::kNotOwned, 3},
  };
  for (const Case& c : cases) {
    FakeProc proc;
    proc.Link(kProgram, 7, "socket:[111]");
    PeerCheck peers(proc.root());
    peers.AddListener("127.0.0.1", 8080);
    size_t looks = 0;
    peers.SetTableReader([&](const std::string&, std::string*) {
      return std::optional(c.reads[std::min(looks++, c.reads.size() - 1)]);
    });
    EXPECT_EQ(peers.Check("ipv4:127.0.0.1:40000", kProgram).verdict, c.want) << c.name;
    EXPECT_EQ(looks, c.looks) << c.name;
  }
}

// Kept verdicts are bounded: when they are full, those whose socket is gone
// are dropped first; when none is gone, all are.
TEST(PeerCheckTest, KeptVerdictsAreDroppedWhenFullTheDeadFirst) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows as x86 has them";
  FakeProc proc;
  std::vector<std::string> rows;
  for (int i = 0; i < 4; ++i) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", 40000 + i);
    rows.push_back(std::string(local) + " " + kNode4 + " " + std::to_string(111 + i));
    proc.Link(kProgram, 7 + i, "socket:[" + std::to_string(111 + i) + "]");
  }
  proc.Table("tcp", rows);
  auto peer = [](int i) { return "ipv4:127.0.0.1:" + std::to_string(40000 + i); };
  PeerCheck peers(proc.root(), /*max_kept=*/3);
  peers.AddListener("127.0.0.1", 8080);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(peers.Check(peer(i), kProgram).verdict, PeerCheck::kOwned);
  ASSERT_EQ(peers.Kept(), 3u);

  // The program closed its connection from peer 1: full, that one goes.
  proc.Link(kProgram, 8, "socket:[999]");
  ASSERT_EQ(peers.Check(peer(3), kProgram).verdict, PeerCheck::kOwned);
  EXPECT_EQ(peers.Kept(), 3u);
  // Peers 0 and 3 are still known without reading the tables; 1 is not.
  proc.RemoveTables();
  EXPECT_EQ(peers.Check(peer(0), kProgram).verdict, PeerCheck::kOwned);
  EXPECT_EQ(peers.Check(peer(3), kProgram).verdict, PeerCheck::kOwned);
  EXPECT_EQ(peers.Check(peer(1), kProgram).verdict, PeerCheck::kUnknown);

  // Full of live verdicts: all are dropped to make room.
  proc.Table("tcp", rows);
  proc.Link(kProgram, 8, "socket:[112]");
  ASSERT_EQ(peers.Check(peer(1), kProgram).verdict, PeerCheck::kOwned);
  EXPECT_EQ(peers.Kept(), 1u);
}

}  // namespace
}  // namespace tarvik::devnode
