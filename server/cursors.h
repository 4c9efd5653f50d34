// The cursors of one session and the numbers the client knows them by.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/sql/srvsql.h"
#include "ttc/ttc.h"

namespace redori_server {

inline constexpr std::size_t kMaxCursors = 256;
inline constexpr std::size_t kMaxDefines = 1000;

struct Cur {
  std::unique_ptr<srvsql::Cursor> c;
  std::vector<oac> defs;
  bool executed = false;
  bool query = false;
  bool has_row = false;  // a current row for LONG pieces
  bool done = false;     // the last row has been fetched
  // Whether the select list has a LONG column (-1: not looked at since the
  // parse): its values are not held ahead, whatever their size.
  std::int8_t has_long = -1;
  std::uint32_t fetched = 0;
  // The value whose pieces are being fetched, already in the client's set:
  // converting it again for every piece made a long value cost its length
  // squared. Kept for column piece_col of row `fetched` (0: none).
  std::string piece;
  int piece_col = 0;
  std::uint32_t piece_row = 0;
};

class Cursors {
 public:
  // A new cursor under a number of its own; 0, 1000 when too many are open,
  // or the engine's error.
  int open(srvsql::Session& s, std::uint32_t& no);
  Cur* find(std::uint32_t no);
  // Numbers this session closed: a client may hand one out again without an
  // open, and its next parse opens it anew.
  bool was_closed(std::uint32_t no) const { return closed_.count(no) != 0; }
  // Opens a closed number again; 0 with *k, or the error of open.
  int reopen(srvsql::Session& s, std::uint32_t no, Cur*& k);
  void close(std::uint32_t no);
  void clear() { open_.clear(); }
  // The break stopped the engine of this session: every query it had under way
  // is over (the engine would refuse each statement after it until they are).
  void end_queries();

 private:
  std::map<std::uint32_t, Cur> open_;
  std::set<std::uint32_t> closed_;
  std::uint32_t next_ = 1;
};

}  // namespace redori_server
