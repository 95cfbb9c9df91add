// The scanner of a server connection's incoming bytes: whatever the client
// sends, and however the reads cut it, the same bytes come out; only whole
// stand-ins differ from what went in, the length never changes, and no
// more than a stand-in's room is ever held back.
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/native/oversize_scanner.h"

using namespace tarvik::driver::native;

namespace {

constexpr uint32_t kLimit = 4194304;
const StandInTag kTag = {0xa5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x5a};

struct Fed {
  std::string out;
  bool drop = false;
};

// Reads of the sizes `cuts` gives in turn (1 to 64 bytes; none: one read).
// One buffer serves every read, as a socket's reader reuses its own.
Fed Feed(const std::string& in, const std::string& cuts) {
  OversizeScanner scanner(kTag, kLimit);
  Fed fed;
  fed.out.reserve(in.size());
  std::string buffer(OversizeScanner::kMaxHeldBytes + 64, '\0');
  if (cuts.empty()) buffer.resize(in.size());
  size_t held = 0;
  size_t turn = 0;
  for (size_t at = 0; at < in.size();) {
    size_t n = cuts.empty() ? in.size() : static_cast<uint8_t>(cuts[turn++ % cuts.size()]) % 64 + 1;
    n = std::min(n, in.size() - at);
    std::memcpy(buffer.data() + held, in.data() + at, n);
    at += n;
    size_t length = held + n;
    size_t third = length / 3;
    iovec iov[3] = {{buffer.data(), third},
                    {buffer.data() + third, 0},
                    {buffer.data() + third, length - third}};
    ScanResult r = scanner.Scan(iov, 3, length);
    if (r.drop) {
      fed.drop = true;
      return fed;
    }
    if (r.deliver > length) abort();
    if (length - r.deliver > OversizeScanner::kMaxHeldBytes) abort();
    fed.out.append(buffer.data(), r.deliver);
    held = length - r.deliver;
    std::memmove(buffer.data(), buffer.data() + r.deliver, held);
  }
  fed.out.append(buffer.data(), held);
  return fed;
}

}  // namespace

// Input: a byte counting the read sizes that follow, the read sizes, then
// what the client sends after its preface.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut_count = std::min<size_t>(data[0] % 16, size - 1);
  std::string cuts(reinterpret_cast<const char*>(data) + 1, cut_count);
  std::string in = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  in.append(reinterpret_cast<const char*>(data) + 1 + cut_count, size - 1 - cut_count);

  Fed whole = Feed(in, "");
  Fed cut = Feed(in, cuts);
  if (whole.drop != cut.drop) abort();
  if (whole.drop) return 0;
  if (whole.out != cut.out) abort();
  if (whole.out.size() != in.size()) abort();
  // Where the output differs, a stand-in starts: prefix, then the tag.
  for (size_t i = 0; i < in.size(); ++i) {
    if (whole.out[i] == in[i]) continue;
    size_t start = i;
    bool found = false;
    for (size_t s = i >= 28 ? i - 28 : 0; s <= i && !found; ++s) {
      found = s + 5 + kStandInBytes <= in.size() &&
              std::memcmp(whole.out.data() + s, "\0\0\0\0\x18", 5) == 0 &&
              std::memcmp(whole.out.data() + s + 5, kTag.data(), kTag.size()) == 0;
      start = s;
    }
    if (!found) abort();
    i = start + 5 + kStandInBytes - 1;
  }
  return 0;
}
