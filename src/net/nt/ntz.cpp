// TLS adapter: a TCP connection of the TCP adapter with a TLS session (TLS 1.2 or
// later, OpenSSL's libssl) on top. The calling side finishes the handshake in its
// connect and verifies the server's certificate and host name unless told not to;
// the answering side's handshake runs inside its first read, in the session's own
// thread and under the session's deadline, so that a caller that never finishes it
// holds up no one.
//
// Settings (the calling side's from ardnet.conf, the answering side's from the
// server's command line through the same seam): tls.ca_file, tls.ca_dir, tls.verify,
// tls.cert, tls.key, tls.ciphers; tls.client_ca on the answering side.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/nl/nl.h"
#include "net/nt/nt.h"
#include "net/nt/ntti.h"

namespace {

struct ctxfree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct sslfree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using ctxp = std::unique_ptr<SSL_CTX, ctxfree>;
using sslp = std::unique_ptr<SSL, sslfree>;

struct ntzcx : ntttcx {
  ctxp ctx;  // a listener's context, shared by the connections it answers (counted)
  sslp ssl;
  bool sentclose = false;
};

ntzcx* zcx(ntcx* c) {
  return static_cast<ntzcx*>(c);
}

// The library writes with write(), which raises SIGPIPE on a connection the peer
// reset; a client must see an error there, not a signal it takes for the end. The
// signal is held for this thread while the library writes, and one it raised is
// taken back.
class nosigpipe {
 public:
  nosigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    had_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~nosigpipe() {
    const int saved = errno;  // the caller reads the write's own error
    sigset_t pending;
    sigpending(&pending);
    if (!had_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  nosigpipe(const nosigpipe&) = delete;
  nosigpipe& operator=(const nosigpipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool had_ = false;
};

// The library's queue of errors as one line, emptied.
std::string tlserrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char b[256];
    ERR_error_string_n(e, b, sizeof b);
    out += (out.empty() ? "" : "; ") + std::string(b);
  }
  return out.empty() ? "no detail" : out;
}

int tlsfail(nterr* err, int op, int ntno, const std::string& why) {
  nlnote("tcps: " + why);
  return ntfail(err, op, ntno, 0);
}

// The context both sides start from: TLS 1.2 at least, no compression, partial writes.
ctxp newctx(bool server) {
  ctxp c(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!c) return c;
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(c.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(c.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // No tickets: a ticket arriving after the handshake would make the socket readable
  // with nothing for the session to read.
  if (server) SSL_CTX_set_num_tickets(c.get(), 0);
  return c;
}

// The certificate and key of a side; "" when they load, else the reason.
std::string loadcert(SSL_CTX* c, const std::string& cert, const std::string& key) {
  if (SSL_CTX_use_certificate_chain_file(c, cert.c_str()) != 1)
    return "cannot use the certificate " + cert + ": " + tlserrors();
  if (SSL_CTX_use_PrivateKey_file(c, (key.empty() ? cert : key).c_str(), SSL_FILETYPE_PEM) != 1)
    return "cannot use the key " + (key.empty() ? cert : key) + ": " + tlserrors();
  if (SSL_CTX_check_private_key(c) != 1) return "the key does not match " + cert;
  return "";
}

// Drives one TLS call (handshake, read, write, shutdown step) on a non-blocking socket:
// waits as the library asks, within timeout_ms (-1: none). >0 the call's result, 0 the
// peer ended the session, <0 failed with *ntno (and *oserr).
template <class Call>
int drive(ntzcx* c, Call call, int timeout_ms, int* ntno, int* oserr, std::string* why) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = 0;
    {
      nosigpipe hold;
      r = call();
    }
    if (r > 0) return r;
    const int e = SSL_get_error(c->ssl.get(), r);
    short ev = 0;
    if (e == SSL_ERROR_WANT_READ) ev = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) ev = POLLOUT;
    if (ev != 0) {
      int left = -1;
      if (timeout_ms >= 0) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        left = ms < 0 ? 0 : static_cast<int>(ms);
      }
      if (int w = ntwaitfd(c->fd, ev, left, oserr); w != 0) {
        *ntno = w;
        if (w == NTE_TIMEOUT) *oserr = ETIMEDOUT;
        return -1;
      }
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    const int sys = errno;
    const std::string detail = tlserrors();
    if (e == SSL_ERROR_SYSCALL && sys == 0) return 0;  // the peer closed without a word
    if (e == SSL_ERROR_SYSCALL) {
      *ntno = sys == ECONNRESET || sys == EPIPE ? NTE_LOST : NTE_SYSERR;
      *oserr = sys;
      return -1;
    }
    // OpenSSL 3 reports a close without close_notify as an error of its own.
    if (detail.find("unexpected eof") != std::string::npos) return 0;
    *ntno = NTE_TLS;
    *oserr = 0;
    if (why != nullptr) *why = detail;
    return -1;
  }
}

// The calling side's checks of the server, named in the trace log when one fails.
int verified(ntzcx* c, const std::string& host, bool verify, nterr* err) {
  if (!verify) return 0;
  const long v = SSL_get_verify_result(c->ssl.get());
  if (v != X509_V_OK)
    return tlsfail(err, NTO_CON, NTE_TLSCERT,
                   "the server's certificate is not trusted: " +
                       std::string(X509_verify_cert_error_string(v)) + " (host " + host + ")");
  if (SSL_get0_peer_certificate(c->ssl.get()) == nullptr)
    return tlsfail(err, NTO_CON, NTE_TLSCERT, "the server sent no certificate");
  return 0;
}

int zcall(ntgbl* g, const ntaddr* a, const ntopt* o, ntcxp* out, nterr* err) {
  const ntprm& p = g->prm;
  const bool verify = ntprmbool(p, "tls.verify", true) != 0;
  ctxp ctx = newctx(false);
  if (!ctx) return tlsfail(err, NTO_CON, NTE_TLS, "no TLS context: " + tlserrors());
  const std::string cafile = ntprmstr(p, "tls.ca_file", ""), cadir = ntprmstr(p, "tls.ca_dir", "");
  if (!cafile.empty() || !cadir.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), cafile.empty() ? nullptr : cafile.c_str(),
                                      cadir.empty() ? nullptr : cadir.c_str()) != 1)
      return tlsfail(err, NTO_CON, NTE_TLS,
                     "cannot read the trusted certificates " + cafile + cadir + ": " + tlserrors());
  } else {
    SSL_CTX_set_default_verify_paths(ctx.get());
  }
  const std::string cert = ntprmstr(p, "tls.cert", ""), key = ntprmstr(p, "tls.key", "");
  if (!cert.empty()) {
    if (std::string why = loadcert(ctx.get(), cert, key); !why.empty())
      return tlsfail(err, NTO_CON, NTE_TLS, why);
  }
  if (const std::string ciphers = ntprmstr(p, "tls.ciphers", "");
      !ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1)
    return tlsfail(err, NTO_CON, NTE_TLS, "no usable cipher in tls.ciphers " + ciphers);
  SSL_CTX_set_verify(ctx.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  auto c = std::make_unique<ntzcx>();
  if (nttcall(g, a, o, c.get(), err) != 0) return -1;
  c->ssl.reset(SSL_new(ctx.get()));
  if (!c->ssl || SSL_set_fd(c->ssl.get(), c->fd) != 1)
    return tlsfail(err, NTO_CON, NTE_TLS, "no TLS session: " + tlserrors());
  // The name the user wrote is the one the certificate must carry: a numeric address
  // as an IP entry, a name as a DNS entry (and as the server name indication).
  const std::string& host = a->name;
  in6_addr ip{};
  const bool numeric =
      inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  if (verify) {
    X509_VERIFY_PARAM* vp = SSL_get0_param(c->ssl.get());
    const int ok = numeric ? X509_VERIFY_PARAM_set1_ip_asc(vp, host.c_str())
                           : X509_VERIFY_PARAM_set1_host(vp, host.c_str(), host.size());
    if (host.empty() || ok != 1)
      return tlsfail(err, NTO_CON, NTE_TLSCERT, "no host name to check the certificate against");
  }
  if (!numeric && !host.empty()) SSL_set_tlsext_host_name(c->ssl.get(), host.c_str());
  SSL_set_connect_state(c->ssl.get());
  int ntno = 0, oserr = 0;
  std::string why;
  SSL* s = c->ssl.get();
  const int r = drive(
      c.get(), [s] { return SSL_connect(s); }, o->timeout_ms, &ntno, &oserr, &why);
  if (r <= 0) {
    if (verified(c.get(), host, verify, err) != 0) return -1;
    if (r == 0) return tlsfail(err, NTO_CON, NTE_TLS, "the server ended the handshake");
    if (ntno == NTE_TLS) return tlsfail(err, NTO_CON, NTE_TLS, "handshake failed: " + why);
    return ntfail(err, NTO_CON, ntno, oserr);
  }
  if (verified(c.get(), host, verify, err) != 0) return -1;
  *out = std::move(c);
  return 0;
}

int zlisten(ntgbl* g, const ntaddr* a, const ntopt* o, ntcxp* out, nterr* err) {
  const ntprm& p = g->prm;
  ctxp ctx = newctx(true);
  if (!ctx) return tlsfail(err, NTO_CON, NTE_TLS, "no TLS context: " + tlserrors());
  if (std::string why =
          loadcert(ctx.get(), ntprmstr(p, "tls.cert", ""), ntprmstr(p, "tls.key", ""));
      !why.empty())
    return tlsfail(err, NTO_CON, NTE_TLS, why);
  if (const std::string ca = ntprmstr(p, "tls.client_ca", ""); !ca.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
    if (names == nullptr || SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1)
      return tlsfail(err, NTO_CON, NTE_TLS, "cannot read the client CA " + ca + ": " + tlserrors());
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  if (const std::string ciphers = ntprmstr(p, "tls.ciphers", "");
      !ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1)
    return tlsfail(err, NTO_CON, NTE_TLS, "no usable cipher in tls.ciphers " + ciphers);
  auto c = std::make_unique<ntzcx>();
  if (nttlisten(a, o, c.get(), err) != 0) return -1;
  c->ctx = std::move(ctx);
  *out = std::move(c);
  return 0;
}

int zanswer(ntgbl* g, const ntopt* o, ntcx* lsn, ntcxp* out, nterr* err) {
  auto* l = zcx(lsn);
  if (l == nullptr || !l->listener || !l->ctx) return ntfail(err, NTO_CON, NTE_BADOP, 0);
  std::unique_ptr<ntttcx> c = std::make_unique<ntzcx>();
  if (ntaccept(l, o, &c, err) != 0) return -1;
  nttfinish(g, c.get());
  auto* z = zcx(c.get());
  z->ssl.reset(SSL_new(l->ctx.get()));
  if (!z->ssl || SSL_set_fd(z->ssl.get(), z->fd) != 1)
    return tlsfail(err, NTO_CON, NTE_TLS, "no TLS session: " + tlserrors());
  SSL_set_accept_state(z->ssl.get());
  *out = std::move(c);
  return 0;
}

int zcon(ntgbl* g, const ntaddr* a, int mode, const ntopt* o, ntcx* lsn, ntcxp* out, nterr* err) {
  static const ntopt dflt{};
  if (o == nullptr) o = &dflt;
  switch (mode) {
    case NTCON_CALL:
      return zcall(g, a, o, out, err);
    case NTCON_LISTEN:
      return zlisten(g, a, o, out, err);
    case NTCON_ANSWER:
      return zanswer(g, o, lsn, out, err);
    default:
      return ntfail(err, NTO_CON, NTE_BADOP, 0);
  }
}

int zrd(ntcx* cx, std::uint8_t* buf, std::size_t* len, nterr* err) {
  auto* c = zcx(cx);
  if (!c->ssl || c->listener) return ntfail(err, NTO_RD, NTE_NOTCONN, 0);
  if (*len == 0) return 0;
  const bool limit = c->rdtimeout < 0;
  const int bound = (c->flags & NTF_NOBLOCK) != 0 ? 0 : limit ? c->rdlimit : c->rdtimeout;
  int ntno = 0, oserr = 0;
  std::string why;
  SSL* s = c->ssl.get();
  const int want = *len > 1 << 30 ? 1 << 30 : static_cast<int>(*len);
  const int r = drive(
      c, [s, buf, want] { return SSL_read(s, buf, want); }, bound, &ntno, &oserr, &why);
  if (r > 0) {
    *len = static_cast<std::size_t>(r);
    return 0;
  }
  if (r == 0) return ntfail(err, NTO_RD, NTE_EOF, 0);
  if (ntno == NTE_TIMEOUT && (c->flags & NTF_NOBLOCK) != 0)
    return ntfail(err, NTO_RD, NTE_WOULDBLOCK, EAGAIN);
  if (ntno == NTE_TIMEOUT && limit) ntlose(c);
  if (ntno == NTE_TLS) return tlsfail(err, NTO_RD, NTE_TLS, "read failed: " + why);
  return ntfail(err, NTO_RD, ntno, oserr);
}

int zwr(ntcx* cx, const std::uint8_t* buf, std::size_t* len, nterr* err) {
  auto* c = zcx(cx);
  if (!c->ssl || c->listener || c->sentclose) return ntfail(err, NTO_WR, NTE_NOTCONN, 0);
  if (*len == 0) return 0;
  int ntno = 0, oserr = 0;
  std::string why;
  SSL* s = c->ssl.get();
  const int want = *len > 1 << 30 ? 1 << 30 : static_cast<int>(*len);
  const int r = drive(
      c, [s, buf, want] { return SSL_write(s, buf, want); }, c->wrlimit, &ntno, &oserr, &why);
  if (r > 0) {
    *len = static_cast<std::size_t>(r);
    return 0;
  }
  if (r == 0) return ntfail(err, NTO_WR, NTE_LOST, EPIPE);
  if (ntno == NTE_TIMEOUT) ntlose(c);
  if (ntno == NTE_TLS) return tlsfail(err, NTO_WR, NTE_TLS, "write failed: " + why);
  return ntfail(err, NTO_WR, ntno, oserr);
}

// The end of writing is the TLS close alert, then the socket's own.
void sendclose(ntzcx* c) {
  if (c->sentclose || !c->ssl || !SSL_is_init_finished(c->ssl.get())) return;
  c->sentclose = true;
  nosigpipe hold;
  SSL_shutdown(c->ssl.get());  // one try: a full send buffer is no reason to wait
}

int zctl(ntcx* cx, int req, int* val, nterr* err) {
  auto* c = zcx(cx);
  if (req == NTCTL_SHUTWR) sendclose(c);
  return nttctl(cx, req, val, err);
}

int zdisc(ntcxp* cxp, int how, nterr* err) {
  if (cxp == nullptr || !*cxp) return 0;
  if (how == NTDISC_ORDERLY) sendclose(zcx(cxp->get()));
  return nttdisc(cxp, how, err);
}

// Readiness: bytes the library holds already, or bytes on the socket. It never reads:
// the server's watcher asks it from another thread while the session writes, and the
// library's read side is the session's alone. Neither side sends records without data
// after the handshake (the answering side sends no tickets), so a readable socket is
// data on its way.
int zseltst(ntcx* cx, int* ready, nterr* err) {
  auto* c = zcx(cx);
  if (c->ssl && SSL_pending(c->ssl.get()) > 0) {
    *ready = 1;
    return 0;
  }
  return sntseltst(cx, ready, err);
}

int zmoredata(ntcx* cx, std::size_t* pending, nterr* err) {
  auto* c = zcx(cx);
  if (snttmoredata(cx, pending, err) != 0) return -1;
  if (c->ssl) *pending += static_cast<std::size_t>(SSL_pending(c->ssl.get()));
  return 0;
}

int zaddr2bnd(const ntaddr* a, std::string* out, nterr* err) {
  ntadp* tcp = nullptr;
  if (ntpafind(ntgblini(), "tcp", 3, &tcp) != 0) return ntfail(err, NTO_ADDR2BND, NTE_BADOP, 0);
  if (tcp->vec->addr2bnd(a, out, err) != 0) return -1;
  out->replace(out->find("tcp"), 3, "tcps");
  return 0;
}

int zbnd2addr(ntgbl* g, std::string_view binding, ntaddr* out, nterr* err) {
  ntadp* tcp = nullptr;
  if (ntpafind(g, "tcp", 3, &tcp) != 0) return ntfail(err, NTO_BND2ADDR, NTE_BADOP, 0);
  if (tcp->vec->bnd2addr(g, binding, out, err) != 0) return -1;
  // The HOST as written, for the certificate check.
  nlnvnode* t = nullptr;
  if (nlnvcrb(binding.data(), binding.size(), &t, nullptr) != 0)
    return ntfail(err, NTO_BND2ADDR, NTE_BADADDR, 0);
  static const char* const kw[] = {"HOST", nullptr};
  const char* v[1] = {};
  std::size_t l[1] = {};
  if (nlnvlet(t, kw, v, l) == 0 && v[0] != nullptr) out->name.assign(v[0], l[0]);
  nlnvdeb(t);
  std::string& h = out->name;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return 0;
}

const ntvec tcpsvec = {
    zbnd2addr, zaddr2bnd, zcon,    zdisc,   zwr,     zrd,     zctl,    nullptr, nttwt,
    zmoredata, zseltst,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,   zwr,       zrd,     nullptr, nullptr, nullptr, nullptr,
};

void ntzdel(ntadp* a) {
  a->vec = nullptr;
}

}  // namespace

int ntzini(ntadp* a) {
  a->name = "TCP/IP with SSL NT Protocol Adapter";
  a->banner = "TCP/IP with SSL NT Protocol Adapter for Linux";
  a->vec = &tcpsvec;
  a->del = ntzdel;
  return 0;
}
