#include "server/dates.h"

namespace redori_server {

SessionDates::~SessionDates() {
  if (ok_) ldxend(&ctx_);
}

void SessionDates::start(lxglo* g, srvsql::Session& s) {
  // Names in dates are written and read in the engine's UTF-8, whatever set
  // the server's own environment names.
  int st = 0;
  ctx_.own = lxhnd{};
  ok_ = g && lxhLangEnv(&ctx_.own, 1, g, &st) &&
        lxhlmod(&ctx_.own, LXI_CHARSET, "AL32UTF8", 8) == LXE_OK &&
        ldxnbeg(&ctx_, nullptr, nullptr, &ctx_.own, 1, LDXO_ERRNUM) == 0;
  if (!ok_) return;
  s.set_date_parser(
      [this](std::string_view text, std::string_view format, srvsql::DateFields& out) -> int {
        if (format.empty()) return srvsql::default_date_parser(text, format, out);
        std::array<unsigned char, 256> f{};
        const int fl = ldxsti(&ctx_, format.data(), format.size(), f.data(), f.size(), LDXO_ERRNUM);
        if (fl < 0) return -fl;
        ldxdate d{};
        const int e = ldxstd(&ctx_, text.data(), text.size(), f.data(),
                             static_cast<std::size_t>(fl), &d, LDXO_ERRNUM);
        if (e < 0) return -e;
        out = {d.year, d.month, d.day, d.hour, d.minute, d.second};
        return 0;
      });
}

std::span<const unsigned char> SessionDates::model(const srvsql::Session* s) {
  if (!ok_ || !s) return {};
  const std::string_view f = s->date_format();
  if (f.empty()) return {};
  if (f != src_) {
    src_.assign(f);
    len_ = ldxsto(&ctx_, f.data(), f.size(), model_.data(), model_.size(), LDXO_ERRNUM);
  }
  if (len_ < 0) return {};
  return {model_.data(), static_cast<std::size_t>(len_)};
}

}  // namespace redori_server
