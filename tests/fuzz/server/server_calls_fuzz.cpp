// The server's request path on arbitrary two-task messages: after a fixed
// prelude (both negotiations and a single-phase logon), each input record
// "u16 length, bytes" arrives as one session DATA packet. The session must end
// cleanly whatever comes, and never touch memory outside what it was given.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "../memtransport.h"
#include "net/ns/ns.h"
#include "server/server.h"
#include "server/session.h"
#include "ttc/ttc.h"

namespace {

void packet(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
  const size_t len = NS_DATAHDR + n;
  const uint8_t hdr[NS_DATAHDR] = {
      static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, NSPTDA, 0, 0, 0, 0, 0};
  out.insert(out.end(), hdr, hdr + NS_DATAHDR);
  out.insert(out.end(), p, p + n);
}

void put32(std::pmr::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Negotiations and a single-phase logon of demo/demo.
std::vector<uint8_t> prelude() {
  std::vector<uint8_t> out;
  std::pmr::vector<uint8_t> m;
  ttcwr w(m);
  ttcproput(w, ttcproreq{{6, 5, 4, 3, 2, 1}, std::string(TTCPLATFORM)});
  packet(out, m.data(), m.size());
  m.clear();
  ttcdtyreq q;
  q.caps = TTCCAPEOCS | TTCCAPREP;
  q.reps = ttcownreps();
  ttcdtyput(w, q, 6);
  packet(out, m.data(), m.size());
  m.clear();
  m.insert(m.end(), {3, 58, 1});
  for (int i = 0; i < 26; ++i) put32(m, i == 0 || i == 2 ? 1 : i == 1 || i == 3 ? 4 : 0);
  for (const char* t : {"demo", "demo"}) m.insert(m.end(), t, t + 4);
  packet(out, m.data(), m.size());
  return out;
}

// The database directory goes when the process ends.
char g_dir[] = "/tmp/redori-fuzz-XXXXXX";
void remove_dir() {
  std::filesystem::remove_all(g_dir);
}

srvsql::Database* database() {
  static std::unique_ptr<srvsql::Database> db = [] {
    std::unique_ptr<srvsql::Database> d;
    if (!mkdtemp(g_dir)) return d;
    std::atexit(remove_dir);
    const std::string dir = std::string(g_dir) + "/db";
    if (srvsql::Database::create(dir, srvsql::Limits{}, d) != 0) return d;
    ztvkey v{};
    ztvovg("demo", "demo", ztvdefkeys().verifier, v);
    d->store_verifier("DEMO", v);
    std::unique_ptr<srvsql::Session> s;
    std::unique_ptr<srvsql::Cursor> c;
    if (d->open_session(s) == 0 && s->open_cursor(c) == 0 &&
        c->parse("CREATE TABLE t (n NUMBER, s VARCHAR2(10), d DATE, l LONG)") == 0)
      c->execute();
    return d;
  }();
  return db.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  srvsql::Database* db = database();
  if (!db) return 0;
  static const ntvec vec = memvec(true);
  static ntadp adp;
  adp.vec = &vec;
  static nsgbl g;
  static redori_server::Options opt = [] {
    redori_server::Options o;
    o.logon = redori_server::Options::Logon::Single;
    return o;
  }();
  auto cx = std::make_unique<memcx>();
  cx->tchar = NTTCP_CHAR;
  cx->in = prelude();
  for (size_t i = 0; i + 2 <= size;) {
    size_t n = (size_t{data[i]} << 8 | data[i + 1]) % 2000;
    i += 2;
    n = std::min(n, size - i);
    packet(cx->in, data + i, n);
    i += n;
  }
  nsconn c;
  if (nsopenfd(&g, &c, &adp, std::move(cx), nsinfo{}, nsopt{}, true) != 0) return 0;
  c.cxd->state = NSS_DATA;
  {
    // One connection alone: every logon finds a free session slot.
    struct : redori_server::Slot {
      bool logged_on(const std::string&) override { return true; }
      const std::string& label() const override { return name; }
      void progress() override {}
      void ended() override {}
      std::string name = "connection 1 from fuzz";
    } slot;
    redori_server::Conn session(*db, opt, c, slot);
    session.run();
  }
  nsclose(&c);
  return 0;
}
