// Feeds arbitrary bytes to the message-file decoders: the first 512 bytes are
// a block read as header, index and data block; every entry is read back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/lms/lms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lmsblk b{};
  std::memcpy(b.data(), data, size < b.size() ? size : b.size());
  lmsfhdr h;
  lmsgethdr(std::span<const std::byte>(b.data(), size < b.size() ? size : b.size()), &h);
  std::uint16_t num = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  lmsgetix(b, LMSIXMAX, num);
  lmsdent e;
  if (lmsgetdb(b, num, &e) == 1 &&
      e.text.data() + e.text.size() > reinterpret_cast<const char*>(b.data()) + b.size())
    __builtin_trap();
  int n = lmsgetdbn(b);
  for (int i = 0; i < n; ++i)
    if (lmsgetdbi(b, i, &e)) {
      volatile char sink = 0;
      for (char c : e.text) sink = static_cast<char>(sink ^ c);
    }
  return 0;
}
