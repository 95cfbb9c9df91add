#include "confine/trap_report.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "confine/trapped_calls.h"

namespace tarvik::confine {
namespace {

// The si_code of a SIGSYS sent by a seccomp filter (SYS_SECCOMP in the
// kernel's siginfo.h; glibc 2.36 does not name it).
constexpr int kSeccompCode = 1;

// Append: copies `text` into `buf` at `*at`, within `size`. No library call
// but strlen, which is async-signal-safe.
void Append(char* buf, size_t size, size_t* at, const char* text) {
  size_t n = strlen(text);
  if (n > size - *at) n = size - *at;
  memcpy(buf + *at, text, n);
  *at += n;
}

void OnSigsys(int sig, siginfo_t* info, void*) {
  if (info->si_code == kSeccompCode) {
    char line[256];
    size_t at = 0;
    Append(line, sizeof line, &at, kTrapLinePrefix);
    long number = info->si_syscall;
    if (const char* name = TrappedCallName(number)) {
      Append(line, sizeof line, &at, name);
    } else {
      // A number the table does not name: printed in decimal by hand.
      char digits[24];
      size_t d = sizeof digits;
      digits[--d] = '\0';
      unsigned long v = number < 0 ? 0UL - static_cast<unsigned long>(number)
                                   : static_cast<unsigned long>(number);
      do {
        digits[--d] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0 && d > 1);
      if (number < 0) digits[--d] = '-';
      Append(line, sizeof line, &at, "number ");
      Append(line, sizeof line, &at, digits + d);
    }
    Append(line, sizeof line, &at, kTrapLineSuffix);
    ssize_t ignored = write(STDERR_FILENO, line, at);
    (void)ignored;
  }
  // End as the signal would have ended the program without this handler.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void InstallTrapReport() {
  struct sigaction sa {};
  sa.sa_sigaction = OnSigsys;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSYS, &sa, nullptr);
}

}  // namespace tarvik::confine
