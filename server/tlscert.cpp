// The certificate of "init --tls" is made with the crypto library itself, so that
// trying TLS out needs no other tool.
#include "server/tlscert.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace redori_server {
namespace {

// Deleter for the unique_ptrs below, with one overload per owned type, so each resource is
// released by its own library call on every early return as well.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};

// Takes the oldest queued crypto error and appends its text; with an empty queue the reason reads
// "no detail".
std::string crypto_error(const char* what) {
  char b[256] = "no detail";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, b, sizeof b);
  return std::string(what) + ": " + b;
}

// A new file only the owner may read; an old one is not written over.
std::unique_ptr<FILE, Free> create_private(const std::string& path, std::string& why) {
  // O_EXCL makes an existing file fail with EEXIST instead of being truncated, and O_NOFOLLOW
  // refuses a symbolic link as the last component. Mode 0600 applies from creation on, so the key
  // is never readable by others in between.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // On success the FILE owns the descriptor; on failure it is still ours, so it is closed here.
  std::unique_ptr<FILE, Free> f(::fdopen(fd, "w"));
  if (!f) {
    ::close(fd);
    why = "cannot write " + path;
  }
  return f;
}

bool add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate serves as both subject and issuer, as it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::string make_tls_cert(const std::string& dir) {
  const std::string tls = dir + "/tls";
  // An existing directory is accepted as it is, and its mode is not changed.
  if (::mkdir(tls.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create " + tls + ": " + std::strerror(errno);
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  if (!key) return crypto_error("cannot make a key");
  std::unique_ptr<X509, Free> cert(X509_new());
  if (!cert) return crypto_error("cannot make a certificate");
  // The version field counts from zero, so 2 means X.509 v3, which the extensions added below
  // need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  std::FILE* r = std::fopen("/dev/urandom", "rb");
  const bool got = r != nullptr && std::fread(serial, 1, sizeof serial, r) == sizeof serial;
  if (r != nullptr) std::fclose(r);
  if (!got) return "cannot read /dev/urandom";
  // The serial is read as big-endian, so clearing the top bit of the first byte keeps the 128-bit
  // number non-negative.
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Valid from now until 365 days of seconds later.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers the extensions.
  if (!add_ext(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return crypto_error("cannot sign the certificate");
  std::string why;
  const std::string kpath = tls + "/key.pem", cpath = tls + "/cert.pem";
  // The key is written before the certificate file is created, so a failure there leaves key.pem
  // behind, and create_private will not replace it on a later run.
  auto kf = create_private(kpath, why);
  if (!kf) return why;
  if (PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return crypto_error("cannot write the key");
  auto cf = create_private(cpath, why);
  if (!cf) return why;
  if (PEM_write_X509(cf.get(), cert.get()) != 1)
    return crypto_error("cannot write the certificate");
  return "";
}

}  // namespace redori_server
