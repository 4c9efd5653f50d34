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
  // Compiles the session's NLS_DATE_FORMAT, with the names of the language
  // rendered, when it differs from the one compiled last: at logon and after
  // every ALTER SESSION, so that no date looks anything up.
  void refresh(const srvsql::Session* s);
  // What dates are printed with; null when they go out in the engine's form.
  const ldxofm* form() const { return have_form_ ? &form_ : nullptr; }

 private:
  ldxctx ctx_{};
  bool ok_ = false;
  std::string src_;  // the format form_ was compiled from
  ldxofm form_;
  bool have_form_ = false;
  std::string in_src_;  // the format in_model_ was compiled from, for reading dates
  std::array<unsigned char, 256> in_model_{};
  int in_len_ = -1;
};

}  // namespace redori_server
