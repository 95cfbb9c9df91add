/*
 * Starts a contract program as a child process and finds out from outside where it serves. The
 * child's open sockets are read from /proc and matched with the kernel's TCP tables, and each
 * listening port is pinged until one answers. A confinement, when wanted, is prepared beforehand
 * and passed to the start; both sides use port 0 for the program's own listener, so the system
 * chooses it.
 */
#include "devnode/core/local_program.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <set>

#include "devnode/core/native_code_client.h"
#include "devnode/core/peer_check.h"

namespace tarvik::devnode {
namespace {

// The state /proc/net/tcp gives a listening socket.
constexpr int kListening = 0x0A;

// LastLines: the program's last lines of standard error, or, when it
// panicked, its panic line and the few after it (a trace follows it).
std::string LastLines(const ChildProcess& child, size_t n) {
  std::vector<std::string> lines = child.Lines();
  // With 12 lines and n = 5 the text starts at index 7. A first panic line at index 3 moves the
  // start there, and indexes 3 to 7 are given, so the end of a long trace does not push out its
  // cause.
  size_t from = lines.size() > n ? lines.size() - n : 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("panic: ", 0) == 0) {
      from = i;
      break;
    }
  }
  std::string out;
  for (size_t i = from; i < lines.size() && i < from + n; ++i) out += "\n    " + lines[i];
  return out.empty() ? " (it wrote nothing)" : out;
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  // The address still has port 0, so bind lets the kernel choose a port and getsockname writes the
  // choice back into `addr`. When either fails, `port` stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<int> ListeningPorts(pid_t pid) {
  // The process's sockets, by inode, from its open files.
  std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* dir = opendir((proc + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[64];
      std::string link = proc + "/fd/" + entry->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      std::string text(target, static_cast<size_t>(n));
      // For "socket:[12345]", 14 characters long, this takes 5 characters from offset 8: the inode
      // number without the prefix and the closing bracket.
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(dir);
  }
  // A listener on an IPv4 address made as a dual-stack socket shows in
  // tcp6; ReadTcpSockets reads both tables.
  std::vector<int> ports;
  // The tables list the sockets of the whole network namespace, not just this process's, hence the
  // match by inode. A process that has gone, or tables that cannot be read, give no ports rather
  // than an error.
  for (const TcpSocket& socket : ReadTcpSockets(proc + "/net").value_or(std::vector<TcpSocket>())) {
    if (socket.state == kListening && inodes.count(std::to_string(socket.inode)) != 0) {
      ports.push_back(socket.local.port);
    }
  }
  return ports;
}

std::string Describe(const ExitStatus& st) {
  if (st.exited) return "exited with status " + std::to_string(st.code);
  return "was killed by signal " + std::to_string(st.signal) + " (" + strsignal(st.signal) + ")";
}

code::Result<std::unique_ptr<confine::Confinement>> PrepareConfinement(
    const std::string& path, const std::string& chain_addr,
    const std::vector<std::string>& also_read) {
  confine::Policy policy;
  policy.program = path;
  policy.read = also_read;
  size_t colon = chain_addr.rfind(':');
  std::string port = colon == std::string::npos ? "" : chain_addr.substr(colon + 1);
  // At most five characters, all digits, so std::stoi below can neither meet a non-number nor
  // overflow.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return code::Err::New("no port in the node's address " + chain_addr);
  }
  policy.node_port = std::stoi(port);
  policy.code_port = 0;  // as StartProgram asks: a port of the system's choice
  return confine::Confinement::Prepare(policy);
}

code::Result<StartedProgram> StartProgram(const std::string& path, const std::string& chain_addr,
                                          const std::map<std::string, std::string>& env,
                                          std::chrono::milliseconds timeout,
                                          confine::Confinement* confinement, bool reverse_env) {
  if (::access(path.c_str(), X_OK) != 0) {
    return code::Err::New("cannot run " + path + ": " + std::strerror(errno));
  }
  FileStamp stamp = StampOf(path);
  std::map<std::string, std::string> vars = env;
  // Set after `env` is copied, so these two win over entries of the same name in it.
  vars["TARVIK_CHAIN_ADDR"] = chain_addr;
  vars["TARVIK_CODE_PORT"] = "0";
  code::Result<std::unique_ptr<ChildProcess>> started =
      ChildProcess::Start(path, vars, {}, confinement, reverse_env);
  if (!started.ok()) return code::Err::New("cannot start " + path + ": " + started.err().text());
  std::unique_ptr<ChildProcess> child = std::move(started).value();
  // The port is the one where the program answers Ping: during start-up it
  // also opens and closes a trial listener, whose port then refuses.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The ports are read again in each round, because the program's listeners come and go while it
    // starts.
    for (int port : ListeningPorts(child->pid())) {
      if (NativeCodeClient(port).Ping().ok()) return StartedProgram{std::move(child), port, stamp};
    }
    // This short wait also paces the loop, and it notices a program that exits long before the
    // timeout.
    if (auto st = child->Wait(std::chrono::milliseconds(5))) {
      // Output can still be in the pipe when the exit is seen; this gives the last lines up to 500
      // ms to arrive before they are quoted.
      child->WaitForStderrClosed(std::chrono::milliseconds(500));
      return code::Err::New("it " + Describe(*st) + "; its last lines:" + LastLines(*child, 5));
    }
  }
  std::string why = "it did not answer Ping within " + std::to_string(timeout.count()) +
                    " ms; its last lines:" + LastLines(*child, 5);
  child->Signal(SIGKILL);
  child->Wait(std::chrono::seconds(2));
  return code::Err::New(std::move(why));
}

}  // namespace tarvik::devnode
