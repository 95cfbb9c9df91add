#include "driver/native/native_driver.h"

#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "driver/native/freed_memory.h"
#include "driver/native/native_code_service.h"
#include "driver/native/panic.h"
#include "exec/log.h"
#include "pbrpc/framework_logs.h"
#include "pbrpc/server_limits.h"

namespace tarvik::driver::native {
namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The signal queue: a self-pipe. The handler only counts and writes one
// byte (both async-signal-safe); at most two signals wait in it, later ones
// are dropped, and the serve loop reads it.
constexpr int kSignalQueueSize = 2;
int signal_pipe[2] = {-1, -1};
std::atomic<int> queued_signals{0};

void OnSignal(int sig) {
  int saved = errno;
  if (queued_signals.fetch_add(1) < kSignalQueueSize) {
    auto byte = static_cast<unsigned char>(sig);
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
  } else {
    queued_signals.fetch_sub(1);
  }
  errno = saved;
}

void TakeOverSignals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Panic(std::string("signal queue: ") + strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaction(sig, &action, nullptr);
}

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGPIPE:
      return "broken pipe";
    default:
      return "unknown signal";
  }
}

// Everything start-up makes lives as long as the process; it is reachable
// from here and never released.
struct Running {
  std::unique_ptr<nativeCodeService> service;
  std::unique_ptr<grpc::Server> server;
};
Running* running = nullptr;

// The serve loop: a signal, or a tick (every second from `first_tick`) that
// finds the last Ping older than `timeout`.
void ServeLoop(const nativeCodeService& service, Clock::time_point first_tick,
               std::chrono::nanoseconds timeout) {
  Clock::time_point next_tick = first_tick;
  FreedMemory freed;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      if (now - service.LastpingTime() > timeout) {
        exec::Log("ping timeout");
        return;
      }
      freed.Tick();
      // Ticks missed while the loop was late are dropped, as a ticker does.
      while (next_tick <= now) next_tick += kWatchdogPeriod;
      continue;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - now);
    pollfd pfd{signal_pipe[0], POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(wait.count()));
    if (ready > 0 && (pfd.revents & POLLIN) != 0) {
      unsigned char sig = 0;
      if (read(signal_pipe[0], &sig, 1) == 1) {
        queued_signals.fetch_sub(1);
        exec::Log(std::string("receive signal ") + SignalDescription(sig));
        return;
      }
    }
  }
}

}  // namespace

std::chrono::nanoseconds ParsePingTimeout(const std::string& text) {
  if (text.empty()) return kDefaultPingTimeout;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return kDefaultPingTimeout;
  // Accumulate towards the sign so that INT64_MIN parses too.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return kDefaultPingTimeout;
    int digit = c - '0';
    if (negative) {
      if (value < (INT64_MIN + digit) / 10) return kDefaultPingTimeout;
      value = value * 10 - digit;
    } else {
      if (value > (INT64_MAX - digit) / 10) return kDefaultPingTimeout;
      value = value * 10 + digit;
    }
  }
  constexpr int64_t kNanos = 1'000'000'000;
  if (value > INT64_MAX / kNanos) return std::chrono::nanoseconds(INT64_MAX);
  if (value < INT64_MIN / kNanos) return std::chrono::nanoseconds(INT64_MIN);
  return std::chrono::nanoseconds(value * kNanos);
}

std::chrono::nanoseconds getPingTimeout() { return ParsePingTimeout(Env("TARVIK_PING_TIMEOUT")); }

std::string ListenError(const std::string& port) {
  std::string where = "listen on 127.0.0.1:" + port + ": ";
  // The resolver reads a number modulo 65536 ("70000" would listen on 4464,
  // "65536" on a port of the system's choice) and skips leading blanks, so
  // the text is checked here: a number (optionally signed) must lie in
  // 0..65535, and anything else must be a service name without blanks.
  if (std::string_view digits(port); !digits.empty()) {
    bool negative = digits[0] == '-';
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      size_t significant = digits.find_first_not_of('0');
      bool too_big = significant != std::string::npos &&
                     (digits.size() - significant > 5 || std::stoul(std::string(digits)) > 65535);
      bool below_zero = negative && significant != std::string::npos;
      if (too_big || below_zero) return where + "invalid port";
    } else if (port.find_first_of(" \t\n\v\f\r") != std::string::npos) {
      return where + "invalid port";
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo("127.0.0.1", port.c_str(), &hints, &found); rc != 0) {
    return where + "bad port: " + gai_strerror(rc);
  }
  std::string error;
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    error = where + strerror(errno);
  } else {
    // As the server binds: address reuse (for TIME_WAIT), no port sharing.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 1) != 0) {
      error = where + strerror(errno);
    }
    close(fd);
  }
  freeaddrinfo(found);
  return error;
}

void driver::Serve(code::Contract& contract) {
  pbrpc::QuietFrameworkLogs();

  // Where the node is and where to listen come from the environment; a
  // missing node address is the first thing reported.
  std::string chain_addr = Env("TARVIK_CHAIN_ADDR");
  std::string code_port = Env("TARVIK_CODE_PORT");
  if (chain_addr.empty()) Panic("empty TARVIK_CHAIN_ADDR env");
  if (code_port.empty()) Panic("empty TARVIK_CODE_PORT env");

  // The service object and its channel to the node. The ping clock starts
  // now, so the watchdog's first deadline counts from start-up.
  code::Result<int> call_threads = ParseCallThreads(Env("TARVIK_CALL_THREADS"));
  if (!call_threads.ok()) Panic(call_threads.err().text());
  auto made = newNativeCodeService(chain_addr, contract, *call_threads);
  if (!made.ok()) Panic(made.err().text());
  running = new Running{std::move(made).value(), nullptr};

  // Serve NativeCode on the loopback port, on a thread of its own. gRPC only
  // logs why a port cannot be bound, so the port is tried first with a
  // socket of our own to get the reason.
  std::string listen_addr = "127.0.0.1:" + code_port;
  if (std::string error = ListenError(code_port); !error.empty()) Panic(error);
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort(listen_addr, grpc::InsecureServerCredentials(), &bound_port);
  // A port already in use must fail here, not be shared with its owner.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The service checks the 4 MiB limit of a request itself; the memory
  // quota bounds what the transport reads, whatever the peer announces.
  builder.SetMaxReceiveMessageSize(kServerMaxReceiveBytes);
  pbrpc::ApplyServerLimits(builder, "native-code");
  builder.SetMaxSendMessageSize(pbrpc::kMaxSendBytes);
  // The node sends nothing compressed. Left on, the framework would inflate
  // a compressed request before any size check: a few kilobytes on the wire
  // could make the program hold gigabytes. Such a request is refused
  // (Unimplemented) instead.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterCallbackGenericService(running->service.get());
  running->server = builder.BuildAndStart();
  if (running->server == nullptr || bound_port == 0) {
    Panic("listen on " + listen_addr + ": the server could not bind the address");
  }

  // From here a signal is queued for the serve loop instead of ending the
  // process at once. The watchdog ticks one period from now, against the
  // ping timeout read once here.
  TakeOverSignals();
  Clock::time_point first_tick = Clock::now() + kWatchdogPeriod;
  std::chrono::nanoseconds timeout = getPingTimeout();

  // Serve until a signal arrives or the node stops pinging.
  ServeLoop(*running->service, first_tick, timeout);

  // Stop gracefully: no new calls; every call in progress reports its output
  // and returns before Shutdown does, so the node loses no result.
  running->server->Shutdown();
  running->service->WaitForCalls();

  exec::Log("native code ended");
}

}  // namespace tarvik::driver::native
