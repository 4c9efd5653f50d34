// Character sets of one connection: the engine holds UTF-8 text; a client that
// announced another set gets its text converted, and its SQL converted back.
// Without the language data (ARDEN_HOME) text passes unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nls/lx/lx.h"

namespace redori_server {

class Charset {
 public:
  // Loads the process's language data; without it nothing is ever converted.
  Charset();

  lxglo* global() const { return lxg_; }
  // The engine's set as the negotiation announces it; 0 without language data.
  std::uint16_t server_id() const { return srvid_; }
  // The set the client announced; text in any other set than the engine's is
  // converted from then on.
  void client(std::uint16_t id);
  bool converts() const { return clics_ != nullptr; }
  // Most bytes the client's text takes per engine byte (1 without conversion).
  unsigned growth() const { return growout_; }

  // Engine text into out in the client's set (out must not alias text).
  void to_client(std::string_view text, std::string& out) const;
  // The same appended to out.
  void append_client(std::string_view text, std::string& out) const;
  // The same in place, through tmp (a buffer that keeps its size).
  void to_client_in_place(std::string& text, std::string& tmp) const;
  // An offset into converted statement text, counted in the client's bytes.
  std::uint16_t client_offset(std::string_view sql, std::uint16_t off, std::string& tmp) const;
  // Client text in the engine's set; the view lives in buf until its next use.
  std::string_view from_client(std::string_view text, std::string& buf) const;

 private:
  lxglo* lxg_ = nullptr;
  const lxcsd* srvcs_ = nullptr;
  const lxcsd* clics_ = nullptr;  // null: no conversion
  std::uint16_t srvid_ = 0;
  unsigned growout_ = 1, growin_ = 1;  // most bytes written per byte read, each way
};

}  // namespace redori_server
