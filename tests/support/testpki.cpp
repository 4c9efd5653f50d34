/*
 * Builds a throwaway certificate authority with OpenSSL and writes everything it makes as PEM
 * files under dir_. The constructor makes a P-256 key and a self-signed CA certificate, valid from
 * one hour before now to one day after. issue then signs leaf certificates with that CA key,
 * giving each leaf a fresh key of its own and writing both the certificate and the key. All
 * certificates draw from the one serial counter in impl, so the CA gets serial 1 and each leaf the
 * next number. hashed_dir copies the CA certificate into a folder under a name derived from its
 * subject hash.
 */
#include "support/testpki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace redori::test {

// The CA's key and certificate, owned here and freed by the destructor; serial is the next serial
// number to hand out.
struct test_pki::impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  long serial = 1;
};

namespace {

// Adds one X.509v3 extension given as OpenSSL configuration text, with issuer set as the signing
// certificate; throws with the text when it does not parse; the local extension is freed after it
// is added.
void ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (e == nullptr) throw std::runtime_error("extension " + value);
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

// Writes exactly one object: the unencrypted private key when key is non-null, otherwise the
// certificate; the file is closed before the result is checked, so a failed write still releases
// it.
void write_pem(const std::string& path, EVP_PKEY* key, X509* cert) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const bool ok = key != nullptr
                      ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                      : PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// Version value 2 is X.509 v3 (the field is zero-based); from_s and to_s are offsets in seconds
// from now, and the subject has only a CN.
X509* make(EVP_PKEY* key, const std::string& cn, long serial, long from_s, long to_s) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), from_s);
  X509_gmtime_adj(X509_getm_notAfter(c), to_s);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

}  // namespace

test_pki::test_pki(std::string dir, std::string name)
    : p_(std::make_unique<impl>()), dir_(std::move(dir)) {
  p_->key = EVP_EC_gen("P-256");
  p_->cert = make(p_->key, name + " CA", p_->serial++, -3600, 24 * 3600);
  // Issuer equals subject, so the CA is self-signed.
  X509_set_issuer_name(p_->cert, X509_get_subject_name(p_->cert));
  ext(p_->cert, p_->cert, NID_basic_constraints, "critical,CA:TRUE");
  ext(p_->cert, p_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Signing comes after every extension has been added, because the signature covers them.
  X509_sign(p_->cert, p_->key, EVP_sha256());
  ca_ = dir_ + "/" + name + "-ca.pem";
  write_pem(ca_, nullptr, p_->cert);
}

test_pki::~test_pki() {
  X509_free(p_->cert);
  EVP_PKEY_free(p_->key);
}

// The leaf's issuer is the CA subject; the SAN is added only when non-empty, and every leaf is
// marked CA:FALSE. Both local objects are freed, so only the files and the returned path remain.
std::string test_pki::issue(const std::string& file, const std::string& san, long from_s,
                            long to_s) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* c = make(key, file, p_->serial++, from_s, to_s);
  X509_set_issuer_name(c, X509_get_subject_name(p_->cert));
  if (!san.empty()) ext(c, p_->cert, NID_subject_alt_name, san);
  ext(c, p_->cert, NID_basic_constraints, "CA:FALSE");
  X509_sign(c, p_->key, EVP_sha256());
  const std::string path = dir_ + "/" + file + ".pem";
  write_pem(path, nullptr, c);
  write_pem(dir_ + "/" + file + ".key", key, nullptr);
  X509_free(c);
  EVP_PKEY_free(key);
  return path;
}

std::string test_pki::key_of(const std::string& cert) const {
  // Drops the last four characters (".pem" for a path from issue) and appends ".key", matching the
  // name issue gives the key file.
  return cert.substr(0, cert.size() - 4) + ".key";
}

std::string test_pki::hashed_dir() const {
  // 7 is the length of "-ca.pem", so "dir/NAME-ca.pem" becomes "dir/NAME-certs".
  const std::string dir = ca_.substr(0, ca_.size() - 7) + "-certs";  // less "-ca.pem"
  std::filesystem::create_directories(dir);
  char name[32];
  // Eight hex digits of the subject-name hash plus ".0", e.g. "1a2b3c4d.0"; a 32-byte buffer holds
  // that with room to spare.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(p_->cert));
  write_pem(dir + "/" + name, nullptr, p_->cert);
  return dir;
}

}  // namespace redori::test
