// Negotiation packet layer: building, sending, receiving and parsing the packets.
// The services fill records (nacomsd/su/sa, nacomse) without knowing the byte
// format; nacomap lays the records out once the round is complete, and the parser
// refuses a packet whose lengths do not add up before any service sees it. Sending
// and receiving resume where a non-blocking transport left them, so the session
// layer can drive one round over several calls.
#include <algorithm>
#include <cstring>

#include "core/kgd/kgd.h"
#include "net/na/na.h"

namespace {

// One record per service and packet: the later data of a service joins its record.
nasvc* record(nacom* c, uint16_t svc) {
  for (auto& r : c->out)
    if (r.svc == svc) return &r;
  c->out.push_back(nasvc{svc, 0, {}});
  return &c->out.back();
}

// A service with nothing to say is left out of the packet, and out of its counts.
bool sent(const nasvc& r) {
  return !r.subs.empty() || r.err != 0;
}

size_t pktsize(std::span<const nasvc> svcs) {
  size_t n = NA_HDR;
  for (const auto& r : svcs) {
    if (!sent(r)) continue;
    n += NA_RECHDR;
    for (const auto& s : r.subs) n += NA_SUBHDR + s.data.size();
  }
  return n;
}

void puthdr(std::span<uint8_t> out, size_t len, uint32_t version, uint16_t nsvc, uint8_t nerr) {
  kgdwr w(out);
  w.at(NAH_MAGIC).u32(NA_MAGIC);
  w.at(NAH_LEN).u16(static_cast<uint16_t>(len));
  w.at(NAH_VER).u32(version);
  w.at(NAH_NSVC).u16(nsvc);
  w.at(NAH_NERR).u8(nerr);
}

}  // namespace

const char* natypename(uint16_t type) {
  static const char* const names[] = {"string",         "raw data",       "1 byte numeric",
                                      "2 byte numeric", "4 byte numeric", "version stamp",
                                      "status"};
  return type < 7 ? names[type] : nullptr;
}

size_t natypesize(uint16_t type) {
  static const size_t sizes[] = {0, 0, 1, 2, 4, 4, 2, 0};
  return type < NAT_COUNT ? sizes[type] : 0;
}

int nalevel(std::string_view w) {
  struct {
    const char* word;
    int level;
  } static const words[] = {{"REQUIRED", NAL_REQUIRED}, {"TRUE", NAL_REQUIRED},
                            {"ON", NAL_REQUIRED},       {"REQUESTED", NAL_REQUESTED},
                            {"REJECTED", NAL_REJECTED}, {"FALSE", NAL_REJECTED},
                            {"OFF", NAL_REJECTED},      {"ACCEPTED", NAL_ACCEPTED}};
  for (const auto& e : words)
    if (kgdieq(w, e.word)) return e.level;
  return NAL_ACCEPTED;
}

int nacomin(void* owner, nasendfn send, narecvfn recv, void* arg, std::unique_ptr<nacom>* out) {
  auto c = std::make_unique<nacom>();
  c->owner = owner;
  c->send = send;
  c->recv = recv;
  c->arg = arg;
  *out = std::move(c);
  return 0;
}

int nacomsd(nacom* c, uint16_t svc, uint16_t type, std::span<const uint8_t> data) {
  if (type >= NAT_COUNT) return NAE_BADTYPE;
  if (natypesize(type) != 0 && data.size() != natypesize(type)) return NAE_BADTYPE;
  if (data.size() > 0xFFFF) return NAE_NOMEM;
  record(c, svc)->subs.push_back(nasub{type, {data.begin(), data.end()}});
  return 0;
}

int nacomsu(nacom* c, uint16_t svc, uint16_t type, uint32_t value) {
  const size_t n = natypesize(type);
  if (type >= NAT_COUNT || n == 0) return NAE_BADTYPE;
  uint8_t b[4];
  kgdputn(b, n, value);
  return nacomsd(c, svc, type, {b, n});
}

int nacomsa(nacom* c, uint16_t svc, uint16_t elemtype, std::span<const uint32_t> values) {
  const size_t n = natypesize(elemtype);
  if (elemtype >= NAT_COUNT || n == 0) return NAE_BADTYPE;
  if (NA_ARRAYHDR + values.size() * n > 0xFFFF) return NAE_NOMEM;
  std::vector<uint8_t> d(NA_ARRAYHDR + values.size() * n);
  kgdwr w(d);
  w.u32(NA_MAGIC);
  w.u16(elemtype);
  w.u32(static_cast<uint32_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) kgdputn(d.data() + NA_ARRAYHDR + i * n, n, values[i]);
  record(c, svc)->subs.push_back(nasub{NAT_RAW, std::move(d)});
  return 0;
}

int nagetarray(const nasub& s, uint16_t* elemtype, std::vector<uint32_t>* values) {
  if (s.type != NAT_RAW) return NAE_BADPAYLOAD;
  kgdrd r(s.data);
  uint32_t magic = 0, count = 0;
  uint16_t t = 0;
  if (!r.u32(magic) || magic != NA_MAGIC || !r.u16(t) || !r.u32(count)) return NAE_BADPAYLOAD;
  const size_t n = natypesize(t);
  // The count must describe the data exactly: a peer's count alone never sizes the result.
  if (t >= NAT_COUNT || n == 0 || r.left() / n != count || r.left() % n) return NAE_BADPAYLOAD;
  std::vector<uint32_t> v(count);
  for (uint32_t i = 0; i < count; ++i) v[i] = kgdgetn(s.data.data() + NA_ARRAYHDR + i * n, n);
  *elemtype = t;
  *values = std::move(v);
  return 0;
}

void nacomse(nacom* c, uint16_t svc, uint32_t err) {
  nasvc* r = record(c, svc);
  if (r->err == 0 && err != 0) ++c->outerrs;
  r->err = err;
}

int nacomps(std::span<const nasvc> svcs, std::span<uint8_t> out, size_t* used) {
  kgdwr w(out);
  for (const auto& r : svcs) {
    if (!sent(r)) continue;
    if (r.subs.size() > 0xFFFF) return NAE_BADPKT;
    w.u16(r.svc);
    w.u16(static_cast<uint16_t>(r.subs.size()));
    w.u32(r.err);
    for (const auto& s : r.subs) {
      w.u16(static_cast<uint16_t>(s.data.size()));  // nacomsd keeps it below 65536
      w.u16(s.type);
      w.bytes(s.data);
    }
    if (!w.ok()) return NAE_BADPKT;
  }
  *used = w.pos();
  return 0;
}

int naput(const napkt& p, std::vector<uint8_t>* out) {
  const size_t len = pktsize(p.svcs);
  if (len > 0xFFFF) return NAE_NOMEM;
  std::vector<uint8_t> b(len);
  uint16_t nsvc = 0;
  uint8_t nerr = 0;
  for (const auto& r : p.svcs) {
    if (!sent(r)) continue;
    ++nsvc;
    if (r.err != 0) ++nerr;
  }
  puthdr(b, len, p.version, nsvc, nerr);
  size_t used = 0;
  if (int rc = nacomps(p.svcs, {b.data() + NA_HDR, len - NA_HDR}, &used); rc != 0) return rc;
  *out = std::move(b);
  return 0;
}

int nacomap(nacom* c) {
  napkt p;
  p.version = NA_VERSION;
  p.svcs = std::move(c->out);
  c->out.clear();
  c->outerrs = 0;
  if (int rc = naput(p, &c->sbuf); rc != 0) return rc;
  c->ssent = 0;
  return 0;
}

int nacomsn(nacom* c) {
  while (c->ssent < c->sbuf.size()) {
    size_t n = c->sbuf.size() - c->ssent;
    int rc = c->send(c->arg, c->sbuf.data() + c->ssent, &n);
    if (rc != 0) return rc == NAE_SENDBLOCK && c->ssent > 0 ? NAE_SENDPART : rc;
    c->ssent += n;
    if (n == 0) return NAE_SENDPART;
  }
  c->sbuf.clear();
  c->ssent = 0;
  return 0;
}

int nacomus(std::span<const uint8_t> in, size_t* pos, nasvc* out) {
  kgdrd rd(in);
  nasvc r;
  uint16_t nsub = 0;
  if (!rd.at(*pos).u16(r.svc) || !rd.u16(nsub) || !rd.u32(r.err)) return NAE_BADPKT;
  for (uint16_t i = 0; i < nsub; ++i) {
    uint16_t len = 0, type = 0;
    std::span<const uint8_t> d;
    if (!rd.u16(len) || !rd.u16(type)) return NAE_BADPKT;
    if (type >= NAT_COUNT) return NAE_BADTYPE;
    if (!rd.bytes(len, d)) return NAE_BADPKT;
    if (natypesize(type) != 0 && len != natypesize(type)) return NAE_BADPKT;
    r.subs.push_back(nasub{type, {d.begin(), d.end()}});
  }
  *pos = rd.pos();
  *out = std::move(r);
  return 0;
}

int naparse(std::span<const uint8_t> in, napkt* out) {
  kgdrd r(in);
  uint32_t magic = 0;
  if (!r.at(NAH_MAGIC).u32(magic) || magic != NA_MAGIC) return NAE_MAGIC;
  napkt p;
  uint16_t len = 0, nsvc = 0;
  r.at(NAH_LEN).u16(len);
  r.at(NAH_VER).u32(p.version);
  r.at(NAH_NSVC).u16(nsvc);
  r.at(NAH_NERR).u8(p.errcount);
  if (!r.ok() || len < NA_HDR || len != in.size()) return NAE_BADPKT;
  size_t pos = NA_HDR;
  for (uint16_t i = 0; i < nsvc; ++i) {
    nasvc r;
    if (int rc = nacomus(in, &pos, &r); rc != 0) return rc;
    p.svcs.push_back(std::move(r));
  }
  if (pos != len) return NAE_BADPKT;  // what the header declares must be what was consumed
  *out = std::move(p);
  return 0;
}

// The packet is read in two steps: a first read of up to NA_FIRSTREAD bytes that must
// hold at least the magic and the length, then exactly the rest that length names.
// A peer's length is checked before it sizes the buffer.
int nacomrc(nacom* c, napkt* out) {
  constexpr size_t known = NAH_LEN + 2;  // magic and length are in
  if (c->rneed == 0) {                   // a new packet: the first read, up to 2048 bytes
    if (c->rbuf.size() != NA_FIRSTREAD) c->rbuf.assign(NA_FIRSTREAD, 0);
    size_t n = NA_FIRSTREAD - c->rhave;
    while (c->rhave < known) {
      n = NA_FIRSTREAD - c->rhave;
      int rc = c->recv(c->arg, c->rbuf.data() + c->rhave, &n);
      if (rc != 0) return rc;
      c->rhave += n;
      if (c->rhave >= NAH_LEN && kgdget32(c->rbuf.data() + NAH_MAGIC) != NA_MAGIC) {
        c->rhave = 0;
        return NAE_MAGIC;
      }
      if (c->rhave < known && n == 0) return NAE_RCVBLOCK;
    }
    const size_t len = kgdget16(c->rbuf.data() + NAH_LEN);
    if (len < NA_HDR || c->rhave > len) {
      c->rhave = 0;
      return NAE_BADPKT;
    }
    c->rbuf.resize(len);
    c->rneed = len;
  }
  while (c->rhave < c->rneed) {
    size_t n = c->rneed - c->rhave;
    int rc = c->recv(c->arg, c->rbuf.data() + c->rhave, &n);
    if (rc == NAE_RCVBLOCK) return NAE_RCVPART;
    if (rc != 0) return rc;
    if (n == 0) return NAE_RCVPART;
    c->rhave += n;
  }
  napkt p;
  const int rc = naparse({c->rbuf.data(), c->rneed}, &p);
  c->rhave = c->rneed = 0;
  if (rc != 0) return rc;
  c->rversion = p.version;
  c->rsvcs = static_cast<uint16_t>(p.svcs.size());
  c->rerrs = p.errcount;
  *out = std::move(p);
  return 0;
}

int nacomer(const napkt& p, uint32_t* first) {
  int n = 0;
  *first = 0;
  for (const auto& r : p.svcs) {
    if (r.err == 0) continue;
    if (n++ == 0) *first = r.err;
  }
  return n;
}

void nacompd(napkt* p) {
  p->svcs.clear();
  p->errcount = 0;
}
