// Private to the user program interface: what a logon keeps beyond the
// caller's HDA (the connection, the cursor records, the session data) and
// the helpers the entry files share.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/kge/kge.h"
#include "core/kgh/kgh.h"
#include "upi/upi.h"

// Cursor record, kept for each open cursor at protocol version 4 and above.
enum : std::uint32_t {
  UPICDEFER = 0x01,  // parse deferred: the text waits in the record
  UPICBIND = 0x08,   // binds pending
  UPICEXEC = 0x20,   // executing
  UPICFPEND = 0x40,  // the execute is to be sent with the first fetch
  // The query ran with its parse: its first rows are held under text defines
  // (ttctextdef) for the execute to hand over.
  UPICTEXT = 0x80,
  // The execute sent with the parse failed: its end waits for the execute.
  UPICEXERR = 0x100,
};

struct upiconn;

struct upicur {
  explicit upicur(std::pmr::memory_resource* mr)
      : text(mr), defs(mr), stage(mr), rows(mr), spare(mr), oldw(mr), endmsg(mr) {
    actx.bitvec = std::pmr::vector<std::uint8_t>(mr);
  }
  std::int32_t no = 0;
  upiconn* conn = nullptr;  // the logon the cursor belongs to
  std::uint32_t state = 0;
  // The caller defines every column of its queries as text (upitextrows): a
  // deferred query's describe may run it and bring its first rows.
  bool textrows = false;
  std::pmr::string text;  // the deferred statement
  std::uint8_t stmttype = 0;
  ttcdfl defs;           // the caller's defines
  bool defschg = false;  // defines changed since they last went to the server
  dsbatch dsc;           // the batch of column descriptions held
  bool dscok = false;
  bool haslong = false;  // the select list has a LONG column

  // Rows received ahead of the caller lie in a store of slots of one layout:
  // for each define its saved state (ttcdsv), then its value buffer. The
  // staging defines point into slot 0 and are moved to the slot a row is read
  // into (ttcdfl::shift), so a value is copied from the receive buffer into
  // the store and from there into the caller's buffer, once each. The store
  // has room for two batches (the one being handed out and the one asked for
  // ahead) and a spare slot that takes a row the server sends beyond those
  // asked for. Sized once per define set, so fetching allocates nothing per
  // row.
  ttcdfl stage;
  std::size_t rowsize = 0;
  std::uint32_t batch = 0;  // rows a fetch asks for
  std::uint32_t cap = 0;    // slots for rows, the spare not counted
  std::uint32_t limit = 0;  // rows the store takes from the reply being read
  std::pmr::vector<std::byte> rows;
  // The rows held when they are laid out again for the caller's defines, and
  // the widths of their old layout; both keep their room between statements.
  std::pmr::vector<std::byte> spare;
  std::pmr::vector<std::uint32_t> oldw;
  std::uint32_t nrows = 0, nextrow = 0;
  bool batchend = false;     // the batch ended the result (or with an error)
  bool overrun = false;      // the server sent more rows than were asked for
  int endrc = 0;             // what the caller gets once the rows are used up
  oer8 endret;               // the return area of that end
  std::uint32_t served = 0;  // rows handed to the caller
  // Rows before splitrow came with a reply that ended with splitret: the next
  // reply was read while they were still held.
  std::uint32_t splitrow = 0;
  oer8 splitret;
  // The fetch asked for ahead of the caller, whose reply is still on the
  // channel (upiconn::ahead names the cursor).
  bool ahead = false;
  ttcctx actx;
  ttckpu akpu;
  std::array<ttcfld, 2> acs{};
  // The end's message text, when its reply was read inside another call.
  std::pmr::string endmsg;
  // A define changed while rows received ahead could not be carried over to
  // it: the next fetch executes the query again and passes over the rows
  // already handed to the caller.
  bool refetch = false;
  // The parse that brings the first rows: its output seen, whether it ran, the
  // rows it asked for at most, the bytes of its output.
  bool outseen = false, ran = false;
  std::uint32_t most = 0, outgot = 0;
};

// What a logon keeps outside the HDA. Its memory comes from a heap of its
// own, freed whole at logoff.
struct upiconn {
  explicit upiconn(bool dflt);
  upiconn(const upiconn&) = delete;
  upiconn& operator=(const upiconn&) = delete;
  kgectx kge;
  kghresource heap;
  hstctx own;
  hstctx* h;  // own, or the process-wide default context
  std::pmr::list<upicur> curs;
  // Closed cursors kept for reuse, with the session they belong to.
  struct closedcur {
    std::int32_t no;
    std::pmr::string sess;
  };
  std::pmr::vector<closedcur> closed;
  std::pmr::string sessid;                // "SESSION_ID/SERIAL_NUM" of the logon
  upicur* ahead = nullptr;                // the cursor with a fetch asked for ahead
  upiset set;                             // read at connect
  void* drvown = nullptr;                 // the driver's connection state
  std::uint32_t srvver = 0;               // server version number, 0 while unknown
  std::pmr::vector<std::uint8_t> dscbuf;  // describe batch bytes of the last exchange
  bool extauth = false;
  bool threadsafe = false;
  std::uint16_t xflags = 0;  // UPIXTHREAD, UPIXNOWAIT
  std::mutex mtx;
  std::thread::id owner;
  // The logon phase under way (a resumed logon must find a known one).
  int phase = 0;
};

// Whether the process was initialised for thread-safe operation (upipi).
extern bool upitsf;

// Holds a threaded context for the running entry (released on return).
class upilock {
 public:
  upilock() = default;
  ~upilock() { release(); }
  upilock(const upilock&) = delete;
  upilock& operator=(const upilock&) = delete;
  // 0, or 24302 when the context is busy in no-wait mode.
  int take(upiconn& c);
  void release();

 private:
  upiconn* c_ = nullptr;
};

// Common prologue of the entries: the context of hda, logged on, with an
// extension; the lock held; unless `keep`, a fetch asked for ahead read off
// the channel first (upidrain). 0 or the error (stored in the return area).
int upipro(void* hda, upiconn*& c, upilock& lk, bool keep = false);
// Reads the reply of the fetch asked for ahead, if any, into its cursor's row
// store, so that the channel is free for another call. The rows stay the
// caller's; the reply's end follows them.
void upidrain(upiconn& c);
// Stores rc in the return area of a locally answered call.
int upidone(hstctx& h, int rc);

// The host context of an HDA (null: the default one). create makes one in an
// HDA that has none.
upiconn* upiget(void* hda, bool create);
// Releases what the HDA holds and marks it empty.
void upirel(void* hda);
upicur* upicurget(upiconn& c, std::int32_t no);
upicur* upicuradd(upiconn& c, std::int32_t no);
void upicurdel(upiconn& c, std::int32_t no);

// Closes the connection of c and forgets its cursors.
void upidisc(upiconn& c);
// Parses the describe batch in c.dscbuf into the cursor record.
int upidscset(upiconn& c, upicur& r, std::size_t n);
