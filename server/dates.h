// Dates under the session's NLS_DATE_FORMAT: text out of DATE columns and text
// into them. Without the setting, or without language data, the engine's own
// form "YYYY-MM-DD HH24:MI:SS" stands.
#pragma once

#include <array>
#include <span>
#include <string>

#include "nls/ldx/ldx.h"
#include "nls/lx/lx.h"
#include "server/sql/srvsql.h"

namespace redori_server {

class SessionDates {
 public:
  SessionDates() = default;
  SessionDates(const SessionDates&) = delete;
  SessionDates& operator=(const SessionDates&) = delete;
  // The session's parser refers to this context: the session must be gone first.
  ~SessionDates();

  // Sets up the date context over the language data g and hands the session a
  // parser that reads text under its format. Nothing changes without g.
  void start(lxglo* g, srvsql::Session& s);
  // The output model of the session's format, compiled again when the setting
  // changed; a span without data when dates go out in the engine's form.
  std::span<const unsigned char> model(const srvsql::Session* s);
  ldxctx* context() { return ok_ ? &ctx_ : nullptr; }

 private:
  ldxctx ctx_{};
  bool ok_ = false;
  std::string src_;  // the format the model was compiled from
  std::array<unsigned char, 256> model_{};
  int len_ = -1;
};

}  // namespace redori_server
