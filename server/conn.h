// Inside one connection of the server (not for use outside server/): the state
// the parts of a session share, and the handlers the dispatch table names.
//
// The parts: session.cpp reads requests, negotiates and writes replies;
// dispatch.cpp routes each call by its function code and answers the calls
// that need no cursor; logon.cpp the logon phases; cursors.cpp the cursor
// calls and the fetch; ahead.cpp the rows read ahead between calls. They lean
// on charset, dates, values and breakwatch, which know nothing of a connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "server/breakwatch.h"
#include "server/charset.h"
#include "server/cursors.h"
#include "server/dates.h"
#include "server/session.h"
#include "server/values.h"
#include "ttc/ttc.h"

namespace redori_server {

inline constexpr std::uint16_t kMaxRows = 1000;  // rows in one fetch reply

// One function call as its handler gets it: the cursor is resolved already
// for the calls that name one.
struct Call {
  std::uint8_t fn = 0;
  std::uint32_t no = 0;  // the cursor's number
  Cur* k = nullptr;
};

// The rows of one fetch reply as they are made. The repetition check compares
// each row with the one before it in the same reply, so a reply made in two
// parts (read ahead, then finished in the call) carries this from one to the
// other.
struct RowRun {
  std::uint32_t want = 0;  // rows the reply is for
  std::uint32_t sent = 0;  // rows written so far
  bool rep = false;        // unchanged columns left out
  // A row's values one after another, and the row before it, so that each
  // value is written once.
  std::string row, prevrow;
  std::vector<std::uint32_t> rowend, prevend;  // where each value ends
  std::vector<std::uint8_t> prevnull;  // bytes: a bit vector costs more per row than it saves
  std::vector<ttccolv> vals;
  std::array<std::uint8_t, 128> bits{};
  // A new reply of want rows; the buffers keep their room.
  void start(std::uint32_t n, bool repeat) {
    want = n;
    sent = 0;
    rep = repeat;
    bits = {};
  }
};

// The next batch of a query, read while the client takes in the batch before
// it: the server and the client then work at the same time instead of in
// turns. The rows are made exactly as the next fetch of the same rows under
// the same defines and settings would make them (bytes), and their values are
// kept too (vals, in the form of ahead.cpp), so that a call that wants them
// otherwise (other defines, another date format, fewer rows, a LONG piece of
// the current row) is served as if nothing had been read ahead.
struct Held {
  Cur* k = nullptr;       // the cursor whose rows these are; null: none held
  bool encoded = false;   // bytes are the next reply's rows (else only vals count)
  int code = 0;           // how that reply ends: 0 when more rows may follow
  std::vector<oac> defs;  // what the bytes were made under
  std::uint32_t form_gen = 0;
  RowRun run;
  std::pmr::vector<std::uint8_t> bytes;
  // The values of the rows taken from the engine: the client's current row
  // first when it had one (current), then the rows read ahead; where each
  // row starts in vals.
  bool current = false;
  std::string vals;
  std::vector<std::uint32_t> starts;
  int engine_end = 0;              // the engine's answer after the last of them (0: not asked)
  std::size_t next = 0;            // the row handed out next when replaying
  bool replay = false;             // the engine's rows come from here first
  std::vector<srvsql::Value> row;  // the replayed current row
};

struct Conn::Impl {
  Impl(srvsql::Database& d, const Options& o, nsconn& c, Slot& sl);
  ~Impl();
  void run();

  // ---- session.cpp: requests, negotiation, replies ----
  int step();
  int readmore();
  bool onbreak();
  int violation();
  int protocol(ttcrd& r);
  int datatypes(ttcrd& r);
  bool send(std::pmr::vector<std::uint8_t>& b);
  bool flush();
  std::uint32_t eocs() const;
  // Ends the call: a status for plain success, else the error record.
  bool endcall(int code);
  // endcall as a handler's result: 1 when answered, -1 when the connection ends.
  int answer(int code) { return endcall(code) ? 1 : -1; }
  // Output parameters of the call, set before the output record goes out.
  bool wanted(int i) const { return cs[i].val != 0; }
  void outw(int i, std::uint32_t v);
  void outb(int i, const void* p, std::size_t n);
  bool sendout(std::uint8_t fn);
  // The text a call's field i points to (its length is field i + 1).
  std::string_view intext(int i) const;
  static std::string errtext(int code);
  static void errtext(int code, std::string& out);
  static std::string printable(std::string_view name);
  // How values become text: the session's settings taken once, at logon and
  // after each ALTER SESSION.
  const TextForm& text_form() const { return form; }
  void refresh_form();

  // ---- dispatch.cpp ----
  // 1: answered; -1: the connection ends.
  int call(std::uint8_t fn);
  int route(std::uint8_t fn);
  int on_version(const Call& c);
  int on_error_text(const Call& c);
  int on_logoff(const Call& c);
  int on_autocommit(const Call& c);
  int on_commit(const Call& c);
  int on_rollback(const Call& c);
  int on_open(const Call& c);

  // ---- logon.cpp ----
  int on_logon(const Call& c);
  int phase_a(std::uint8_t fn);
  int phase_b(std::uint8_t fn);
  int single(std::uint8_t fn);
  int finish_logon(std::uint8_t fn, const std::string& name, std::string_view password);
  int verifier_of(std::string_view name, ztvkey& v);
  std::string session_data() const;

  // ---- cursors.cpp ----
  int on_close(const Call& c);
  int on_cancel(const Call& c);
  int on_parse(const Call& c);
  int on_execute(const Call& c);
  int on_fetch(const Call& c);
  int on_describe(const Call& c);
  int on_define(const Call& c);
  int on_describe_batch(const Call& c);
  int on_long_piece(const Call& c);
  int on_combined(const Call& c);
  int do_parse(Cur& k, std::string_view text);
  int do_execute(Cur& k);
  bool fetch_rows(Cur& k, std::uint32_t want);
  // Whether k's select list has a LONG column (looked at once a parse).
  bool has_long(Cur& k);
  // Writes rows of k into out until b.want are written, the query ends or
  // fails, a break arrives (in a call) or a request does (ahead). Its end code:
  // 0 when rows may follow; *lost when the connection went.
  int run_rows(RowRun& b, Cur& k, std::pmr::vector<std::uint8_t>& out, bool ahead, bool* lost);

  // ---- ahead.cpp ----
  // Reads the next batch of the cursor that has one due, before waiting for
  // the next request.
  void read_ahead();
  // Whether the held rows are exactly what a fetch of want rows of k sends now.
  bool held_fits(const Cur& k, std::uint32_t want) const;
  // Turns the held rows of k into rows the engine hands out again.
  void replay_held(Cur& k);
  // Forgets the held rows of k (null: of any cursor).
  void drop_held(const Cur* k);
  // The engine's next row and a value of the current one, the held rows first.
  int next_row(Cur& k) { return held.replay && held.k == &k ? next_held(k) : k.c->fetch(); }
  srvsql::Value value_of(Cur& k, int col) const {
    return held.replay && held.k == &k ? held.row[static_cast<std::size_t>(col)] : k.c->value(col);
  }
  int next_held(Cur& k);
  // Appends a value to the row of held.vals begun last.
  void keep_value(const srvsql::Value& v);
  int long_piece(Cur& k, int col, std::uint32_t off, std::uint32_t size);
  int parse_with_rows(const Call& c, std::size_t outn);
  // The describe batch of the columns from first on that fit in cap bytes, into
  // scratch (and dsc); its length.
  std::size_t describe_batch(Cur& k, int first, std::size_t cap);
  std::uint32_t client_size(const srvsql::ColumnInfo& ci) const;

  // ---- state ----
  srvsql::Database& db;
  const Options& opt;
  nsconn& nc;
  Slot& slot;
  Charset cset;
  SessionDates dates;  // outlives sess, whose date parser refers to it
  ttcwire h;
  std::uint8_t ver = 0;
  std::uint8_t caps = 0;
  bool negotiated = false;
  std::vector<std::uint8_t> in;  // bytes of requests not yet acted on
  std::array<ttcfld, 32> cs{};
  std::unique_ptr<srvsql::Session> sess;
  Cursors curs;
  BreakWatch watch;
  std::string user;  // normalised, between phase A and B
  ztvsk sk;
  bool have_key = false;
  std::uint32_t sid = 0;
  std::uint32_t out_dummy = 0;  // marks an output field as given; the bytes come from in
  srvsql::Outcome oc;           // for the error record of the call
  std::string msg;              // message text of the call's error
  // Buffers that keep their size from call to call.
  std::string scratch;
  TextForm form;
  RowRun rows;                 // the reply being made in a call
  Held held;                   // the rows read ahead
  Cur* due = nullptr;          // the cursor whose next batch is read before the next request
  std::uint32_t form_gen = 0;  // counts the changes of form
  ValueBuffers vtmp;
  std::string convbuf;  // text converted in place goes through here
  dsbatch dsc;          // the describe batch last built
  srvsql::ColumnInfo colinfo;
  std::pmr::vector<std::uint8_t> dscout;
  std::string sqlbuf;  // statement text in the engine's set
  // A reply goes out in pieces; between them the socket is looked at for a
  // break, so a large reply that the client stopped is not sent whole (the
  // client reads on until the echoed break). Looking costs a system call per
  // piece, never one per row.
  static constexpr std::size_t kPiece = 16 * 1024;
  std::size_t unlooked = 0;  // bytes sent since the socket was last looked at
};

}  // namespace redori_server
