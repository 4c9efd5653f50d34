#include "server/dates.h"

namespace redori_server {

SessionDates::~SessionDates() {
  if (ok_) ldxend(&ctx_);
}

void SessionDates::start(lxglo* g, srvsql::Session& s) {
  // Names in dates are written and read in the engine's UTF-8, whatever set
  // the server's own environment names.
  int st = 0;
  have_form_ = false;
  src_.clear();
  in_src_.clear();
  ctx_.own = lxhnd{};
  ok_ = g && lxhLangEnv(&ctx_.own, 1, g, &st) &&
        lxhlmod(&ctx_.own, LXI_CHARSET, "AL32UTF8", 8) == LXE_OK &&
        ldxnbeg(&ctx_, nullptr, nullptr, &ctx_.own, 1, LDXO_ERRNUM) == 0;
  if (!ok_) return;
  s.set_date_parser(
      [this](std::string_view text, std::string_view format, srvsql::DateFields& out) -> int {
        if (format.empty()) return srvsql::default_date_parser(text, format, out);
        // Rows of one statement read their dates under one format: it is
        // compiled when it changes, not per value.
        if (format != in_src_) {
          in_src_.assign(format);
          in_len_ = ldxsti(&ctx_, format.data(), format.size(), in_model_.data(), in_model_.size(),
                           LDXO_ERRNUM);
        }
        if (in_len_ < 0) return -in_len_;
        ldxdate d{};
        const int e = ldxstd(&ctx_, text.data(), text.size(), in_model_.data(),
                             static_cast<std::size_t>(in_len_), &d, LDXO_ERRNUM);
        if (e < 0) return -e;
        out = {d.year, d.month, d.day, d.hour, d.minute, d.second};
        return 0;
      });
}

void SessionDates::refresh(const srvsql::Session* s) {
  const std::string_view f = ok_ && s ? s->date_format() : std::string_view();
  if (f.empty()) {
    have_form_ = false;
    src_.clear();
    return;
  }
  if (have_form_ && f == src_) return;
  src_.assign(f);
  // The model's bound is the one dates were always printed under: a format
  // beyond it leaves dates in the engine's form.
  std::array<unsigned char, 256> model{};
  const int n = ldxsto(&ctx_, f.data(), f.size(), model.data(), model.size(), LDXO_ERRNUM);
  have_form_ =
      n >= 0 && ldxofc(&ctx_, model.data(), static_cast<std::size_t>(n), &form_, LDXO_ERRNUM) == 0;
}

}  // namespace redori_server
