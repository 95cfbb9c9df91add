// The certificate record codec: whatever decodes encodes to JSON that
// decodes to the same record, and encoding is then stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "contracts/certificate/record.h"

using namespace tarvik::contracts::certificate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = DecodeUser(text);
  if (!decoded.ok()) return 0;
  const User& user = decoded.value();
  std::string json = EncodeUser(user);
  auto again = DecodeUser(json);
  if (!again.ok()) abort();
  if (!(again.value() == user)) abort();
  if (EncodeUser(again.value()) != json) abort();
  return 0;
}
