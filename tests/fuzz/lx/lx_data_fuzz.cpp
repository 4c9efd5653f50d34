// Definition-object decoders and character-set conversion on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "nls/lx/lx.h"
#include "nls/lx/lxobj.h"

namespace {
// The data directory is loaded on the first call only; a failed load leaves g null for the rest of
// the run.
lxglo* glo() {
  static lxglo* g = [] {
    int st;
    return lxlinitd(REDORI_HOME "/common/nls/admin/data", nullptr, &st);
  }();
  return g;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> body(data + 1, size - 1);
  // Byte 0 picks the target: 0 to 4 feed the rest of the input to a definition decoder, 5 and 6
  // feed it to character-set conversion.
  switch (data[0] % 7) {
    case 0: {
      lxo::Language v;
      (void)lxo::get_language(body, v);
      break;
    }
    case 1: {
      lxo::Territory v;
      (void)lxo::get_territory(body, v);
      break;
    }
    case 2: {
      lxo::Charset v;
      (void)lxo::get_charset(body, v);
      break;
    }
    case 3: {
      lxo::Classes v;
      (void)lxo::get_classes(body, v);
      break;
    }
    case 4: {
      lxo::Boot v;
      (void)lxo::get_boot(body, v);
      break;
    }
    default: {
      static const std::uint16_t kSets[] = {
          LXCS_US7ASCII, LXCS_WE8ISO8859P1, LXCS_UTF8, LXCS_AL32UTF8,
          LXCS_UTF16,    LXCS_AL16UTF16LE,  178};
      if (!glo() || size < 2) return 0;
      // The source set is data[0] / 7 % 7 and the target set is data[1] % 7, e.g. data[0] = 19
      // picks the conversion branch (19 % 7 = 5) and LXCS_UTF8 (19 / 7 = 2).
      const lxcsd* from = lxhci2h(kSets[data[0] / 7 % 7], glo());
      const lxcsd* to = lxhci2h(kSets[data[1] % 7], glo());
      unsigned char out[64];
      (void)lxgcnv(out, to, data[1] % sizeof out, data + 2, from, size - 2);
      lxcvp st;
      lxgcvpb(&st, to, from);
      // The bytes go through the piecewise converter in two halves that share st, so a multibyte
      // character can straddle the split.
      std::size_t half = (size - 2) / 2, used;
      (void)lxgcvp(&st, out, sizeof out, data + 2, half, 0, &used);
      (void)lxgcvp(&st, out, sizeof out, data + 2 + half, size - 2 - half, 1, &used);
      lxmcur c;
      // Walks the whole input character by character in the source set before converting its case.
      for (lxmopenc(&c, data + 2, size - 2, from); !lxmcpen(&c); lxmfwdx(&c)) (void)lxmalpx(&c);
      (void)lxoCnvCase(out, sizeof out, data + 2, size - 2, LXS_INITCAP, from);
      break;
    }
  }
  return 0;
}
