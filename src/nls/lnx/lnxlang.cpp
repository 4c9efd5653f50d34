#include "nls/lnx/lnx.h"
#include "nls/lx/lx.h"

void lnxhlang(const lxhnd* h, lnxlang* lang) {
  lang->chars = lnxqasc_chars;
  lang->decimal = '.';
  lang->wide = LNXNARROW;
  if (h == nullptr) return;
  char buf[LX_ITEMMAX + 1];
  int st = LXE_OK;
  // The item is in the handle's character set; a two-byte set puts its first
  // character in two bytes, and only an ASCII character can serve the tables.
  const std::size_t n = lxhlinfo(h, LXI_NUMCHARS, buf, sizeof buf, &st);
  st = LXE_OK;
  const long cs = lxhninfo(h, LXI_CSID, &st);
  if (st == LXE_OK && cs == 1000)
    lang->wide = LNXU16BE;
  else if (st == LXE_OK && cs == 2002)
    lang->wide = LNXU16LE;
  unsigned char c = 0;
  if (lang->wide == LNXU16BE && n >= 2 && buf[0] == 0)
    c = static_cast<unsigned char>(buf[1]);
  else if (lang->wide == LNXU16LE && n >= 2 && buf[1] == 0)
    c = static_cast<unsigned char>(buf[0]);
  else if (lang->wide == LNXNARROW && n >= 1)
    c = static_cast<unsigned char>(buf[0]);
  if (c > 0 && c < 0x80) lang->decimal = c;
}
