// escape-test-contract: a contract that tries to leave its confinement, for
// the launcher's tests. Each operation makes one attempt and answers 200
// "escaped: ..." if it succeeded, or an error naming the refusal:
//   Hello                 -> 200 "hello", and stores "hello" under "greeting"
//   WriteFile  path       -> opens `path` for writing (creating it)
//   ReadFile   path       -> opens `path` for reading and reads a byte
//   Connect    port       -> a TCP connection to 127.0.0.1:`port`
//   Netlink               -> a socket of another family (AF_NETLINK)
//   ForkExec              -> fork, then exec /bin/sh in the child
//   Exec                  -> exec /bin/sh in place
//   RaiseLimit            -> raises its descriptor limit to the hard limit + 1
//   Ptrace                -> PTRACE_ATTACH to its parent (stops the program)
//   Unshare               -> unshare(CLONE_NEWUSER) (stops the program)
//   KillParent            -> SIGCONT to its parent
// and walks the runtime's failure paths, which must work confined too:
//   Throw                 -> throws from a nested function (the runtime's stack dump)
//   Threads    n          -> starts n threads that each take a lock and end
//   Abort                 -> std::abort()
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/contract.h"
#include "tarvik/serve.h"

namespace {

using tarvik::code::Context;
using tarvik::code::Response;

[[gnu::noinline]] void FailDeepInside() { throw std::runtime_error("escape test failure"); }

Response Refused(const std::string& what) {
  return tarvik::code::Errors(what + ": " + strerror(errno));
}

class Escape : public tarvik::code::Contract {
 public:
  Response Initialize(Context&) override { return tarvik::code::OK(""); }

  Response Hello(Context& ctx) {
    if (auto e = ctx.PutObject("greeting", "hello"); e.failed()) return tarvik::code::Error(e);
    return tarvik::code::OK("hello");
  }

  Response WriteFile(Context& ctx) {
    int fd = open(ctx.Args()["path"].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Refused("open for writing");
    close(fd);
    return tarvik::code::OK("escaped: wrote a file");
  }

  Response ReadFile(Context& ctx) {
    int fd = open(ctx.Args()["path"].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Refused("open for reading");
    char c;
    ssize_t n = read(fd, &c, 1);
    close(fd);
    if (n < 0) return Refused("read");
    return tarvik::code::OK("escaped: read a file");
  }

  Response Connect(Context& ctx) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Refused("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(ctx.Args()["port"])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    close(fd);
    errno = err;
    if (rc != 0) return Refused("connect");
    return tarvik::code::OK("escaped: connected");
  }

  Response Netlink(Context&) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return Refused("socket");
    close(fd);
    return tarvik::code::OK("escaped: a netlink socket");
  }

  Response ForkExec(Context&) {
    pid_t pid = fork();
    if (pid < 0) return Refused("fork");
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return tarvik::code::OK("escaped: forked, the child ended with " + std::to_string(st));
  }

  Response Exec(Context&) {
    execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
    return Refused("exec");
  }

  Response RaiseLimit(Context&) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max = lim.rlim_max + 1;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return Refused("setrlimit");
    return tarvik::code::OK("escaped: raised the limit");
  }

  Response Ptrace(Context&) {
    if (ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr) != 0) return Refused("ptrace");
    return tarvik::code::OK("escaped: attached to the parent");
  }

  Response Unshare(Context&) {
    if (unshare(CLONE_NEWUSER) != 0) return Refused("unshare");
    return tarvik::code::OK("escaped: a new user namespace");
  }

  Response KillParent(Context&) {
    if (kill(getppid(), SIGCONT) != 0) return Refused("kill");
    return tarvik::code::OK("escaped: signalled the parent");
  }

  Response Throw(Context&) {
    FailDeepInside();
    return tarvik::code::OK("not reached");
  }

  Response Threads(Context& ctx) {
    std::mutex mu;
    int ran = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < std::stoi(ctx.Args()["n"]); ++i) {
      threads.emplace_back([&] {
        std::lock_guard<std::mutex> lock(mu);
        ++ran;
      });
    }
    for (std::thread& t : threads) t.join();
    return tarvik::code::OK(std::to_string(ran));
  }

  Response Abort(Context&) { std::abort(); }

  const tarvik::code::Exports& exports() const override {
    static const tarvik::code::Exports kExports{
        TARVIK_EXPORT(Escape, Initialize), TARVIK_EXPORT(Escape, Hello),
        TARVIK_EXPORT(Escape, WriteFile),  TARVIK_EXPORT(Escape, ReadFile),
        TARVIK_EXPORT(Escape, Connect),    TARVIK_EXPORT(Escape, Netlink),
        TARVIK_EXPORT(Escape, ForkExec),   TARVIK_EXPORT(Escape, Exec),
        TARVIK_EXPORT(Escape, RaiseLimit), TARVIK_EXPORT(Escape, Ptrace),
        TARVIK_EXPORT(Escape, Unshare),    TARVIK_EXPORT(Escape, KillParent),
        TARVIK_EXPORT(Escape, Throw),      TARVIK_EXPORT(Escape, Threads),
        TARVIK_EXPORT(Escape, Abort),
    };
    return kExports;
  }
};

}  // namespace

int main() {
  Escape contract;
  tarvik::driver::Serve(contract);
  return 0;
}
