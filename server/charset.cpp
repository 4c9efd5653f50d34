/*
 * Converts text between the engine's AL32UTF8 and a client's announced set through the lx library:
 * the constructor resolves the engine's set, client() picks the client's set and the worst growth
 * each way, and each conversion sizes its buffer by that growth, then trims it to the converted
 * length.
 */
#include "server/charset.h"

#include <algorithm>

namespace redori_server {

Charset::Charset() {
  int st = 0;
  lxg_ = lxlinit(&st);
  if (lxg_) srvcs_ = lxhchtoid("AL32UTF8", 8, lxg_);
  if (srvcs_) srvid_ = lxhh2ci(srvcs_);
}

void Charset::client(std::uint16_t id) {
  clics_ = srvcs_ && id != 0 && id != srvid_ ? lxhci2h(id, lxg_) : nullptr;
  if (!clics_) return;
  int st = 0;
  // Kept at least 1, so a zero ratio never sizes a buffer to nothing.
  growout_ = std::max(1u, lxgratio(clics_, srvcs_, &st));
  growin_ = std::max(1u, lxgratio(srvcs_, clics_, &st));
}

// Buffers are sized for the worst growth, so one pass converts a whole value.
void Charset::to_client(std::string_view text, std::string& out) const {
  if (!clics_) {
    out.assign(text);
    return;
  }
  out.resize(text.size() * growout_);
  out.resize(lxgcnv(out.data(), clics_, out.size(), text.data(), srvcs_, text.size()));
}

void Charset::to_client_in_place(std::string& text, std::string& tmp) const {
  if (!clics_ || text.empty()) return;
  tmp.assign(text);
  // The text is converted from the copy in tmp, because to_client's output must not alias its
  // input.
  to_client(std::string_view(tmp), text);
}

void Charset::append_client(std::string_view text, std::string& out) const {
  if (!clics_) {
    out.append(text);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + text.size() * growout_);
  out.resize(at +
             lxgcnv(out.data() + at, clics_, out.size() - at, text.data(), srvcs_, text.size()));
}

std::uint16_t Charset::client_offset(std::string_view sql, std::uint16_t off,
                                     std::string& tmp) const {
  if (!clics_ || off == 0) return off;
  // Converting only the first off bytes, clamped to the text, gives their length in the client's
  // bytes.
  const std::size_t n = std::min<std::size_t>(off, sql.size());
  tmp.resize(n * growout_);
  return static_cast<std::uint16_t>(lxgcnv(tmp.data(), clics_, tmp.size(), sql.data(), srvcs_, n));
}

std::string_view Charset::from_client(std::string_view text, std::string& buf) const {
  if (!clics_ || text.empty()) return text;
  buf.resize(text.size() * growin_);
  const std::size_t n = lxgcnv(buf.data(), srvcs_, buf.size(), text.data(), clics_, text.size());
  return {buf.data(), n};
}

}  // namespace redori_server
