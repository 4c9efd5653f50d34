// Negotiation packet layer: building, sending, receiving and parsing the packets.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "net/na/na.h"

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t{get16(p)} << 16) | get16(p + 2);
}

nasvc* record(nacom* c, uint16_t svc) {
  for (auto& r : c->out)
    if (r.svc == svc) return &r;
  c->out.push_back(nasvc{svc, 0, {}});
  return &c->out.back();
}

bool sent(const nasvc& r) {
  return !r.subs.empty() || r.err != 0;
}

size_t pktsize(std::span<const nasvc> svcs) {
  size_t n = NA_HDR;
  for (const auto& r : svcs) {
    if (!sent(r)) continue;
    n += 8;
    for (const auto& s : r.subs) n += 4 + s.data.size();
  }
  return n;
}

void puthdr(uint8_t* p, size_t len, uint32_t version, uint16_t nsvc, uint8_t nerr) {
  put32(p, NA_MAGIC);
  put16(p + 4, static_cast<uint16_t>(len));
  put32(p + 6, version);
  put16(p + 10, nsvc);
  p[12] = nerr;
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
    if (w.size() == std::strlen(e.word) && strncasecmp(w.data(), e.word, w.size()) == 0)
      return e.level;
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
  put32(b, value);
  return nacomsd(c, svc, type, {b + 4 - n, n});
}

int nacomsa(nacom* c, uint16_t svc, uint16_t elemtype, std::span<const uint32_t> values) {
  const size_t n = natypesize(elemtype);
  if (elemtype >= NAT_COUNT || n == 0) return NAE_BADTYPE;
  if (10 + values.size() * n > 0xFFFF) return NAE_NOMEM;
  std::vector<uint8_t> d(10 + values.size() * n);
  put32(d.data(), NA_MAGIC);
  put16(d.data() + 4, elemtype);
  put32(d.data() + 6, static_cast<uint32_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    uint8_t b[4];
    put32(b, values[i]);
    std::memcpy(d.data() + 10 + i * n, b + 4 - n, n);
  }
  record(c, svc)->subs.push_back(nasub{NAT_RAW, std::move(d)});
  return 0;
}

int nagetarray(const nasub& s, uint16_t* elemtype, std::vector<uint32_t>* values) {
  if (s.type != NAT_RAW || s.data.size() < 10 || get32(s.data.data()) != NA_MAGIC)
    return NAE_BADPAYLOAD;
  const uint16_t t = get16(s.data.data() + 4);
  const size_t n = natypesize(t);
  const uint32_t count = get32(s.data.data() + 6);
  if (t >= NAT_COUNT || n == 0 || (s.data.size() - 10) / n != count || (s.data.size() - 10) % n)
    return NAE_BADPAYLOAD;
  std::vector<uint32_t> v(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t x = 0;
    for (size_t k = 0; k < n; ++k) x = (x << 8) | s.data[10 + i * n + k];
    v[i] = x;
  }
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
  size_t pos = 0;
  for (const auto& r : svcs) {
    if (!sent(r)) continue;
    if (pos + 8 > out.size() || r.subs.size() > 0xFFFF) return NAE_BADPKT;
    put16(out.data() + pos, r.svc);
    put16(out.data() + pos + 2, static_cast<uint16_t>(r.subs.size()));
    put32(out.data() + pos + 4, r.err);
    pos += 8;
    for (const auto& s : r.subs) {
      if (pos + 4 + s.data.size() > out.size()) return NAE_BADPKT;
      put16(out.data() + pos, static_cast<uint16_t>(s.data.size()));
      put16(out.data() + pos + 2, s.type);
      if (!s.data.empty()) std::memcpy(out.data() + pos + 4, s.data.data(), s.data.size());
      pos += 4 + s.data.size();
    }
  }
  *used = pos;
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
  puthdr(b.data(), len, p.version, nsvc, nerr);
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
  size_t p = *pos;
  if (p + 8 > in.size()) return NAE_BADPKT;
  nasvc r;
  r.svc = get16(in.data() + p);
  const uint16_t nsub = get16(in.data() + p + 2);
  r.err = get32(in.data() + p + 4);
  p += 8;
  for (uint16_t i = 0; i < nsub; ++i) {
    if (p + 4 > in.size()) return NAE_BADPKT;
    const size_t len = get16(in.data() + p);
    const uint16_t type = get16(in.data() + p + 2);
    if (type >= NAT_COUNT) return NAE_BADTYPE;
    if (p + 4 + len > in.size()) return NAE_BADPKT;
    if (natypesize(type) != 0 && len != natypesize(type)) return NAE_BADPKT;
    r.subs.push_back(nasub{type,
                           {in.begin() + static_cast<std::ptrdiff_t>(p + 4),
                            in.begin() + static_cast<std::ptrdiff_t>(p + 4 + len)}});
    p += 4 + len;
  }
  *pos = p;
  *out = std::move(r);
  return 0;
}

int naparse(std::span<const uint8_t> in, napkt* out) {
  if (in.size() < 4 || get32(in.data()) != NA_MAGIC) return NAE_MAGIC;
  if (in.size() < NA_HDR) return NAE_BADPKT;
  const size_t len = get16(in.data() + 4);
  if (len < NA_HDR || len != in.size()) return NAE_BADPKT;
  napkt p;
  p.version = get32(in.data() + 6);
  const uint16_t nsvc = get16(in.data() + 10);
  p.errcount = in[12];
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

int nacomrc(nacom* c, napkt* out) {
  if (c->rneed == 0) {  // a new packet: the first read, up to 2048 bytes
    if (c->rbuf.size() != NA_FIRSTREAD) c->rbuf.assign(NA_FIRSTREAD, 0);
    size_t n = NA_FIRSTREAD - c->rhave;
    while (c->rhave < 6) {
      n = NA_FIRSTREAD - c->rhave;
      int rc = c->recv(c->arg, c->rbuf.data() + c->rhave, &n);
      if (rc != 0) return rc;
      c->rhave += n;
      if (c->rhave >= 4 && get32(c->rbuf.data()) != NA_MAGIC) {
        c->rhave = 0;
        return NAE_MAGIC;
      }
      if (c->rhave < 6 && n == 0) return NAE_RCVBLOCK;
    }
    const size_t len = get16(c->rbuf.data() + 4);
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
