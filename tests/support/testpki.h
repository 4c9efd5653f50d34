// Certificates made at test time (never kept in the tree): a test CA and the
// certificates it signs, each with its own key, written as PEM files.
#pragma once

#include <memory>
#include <string>

namespace redori::test {

class test_pki {
 public:
  // A new CA, "NAME CA", in dir/NAME-ca.pem with its key.
  test_pki(std::string dir, std::string name);
  ~test_pki();
  test_pki(const test_pki&) = delete;
  test_pki& operator=(const test_pki&) = delete;

  const std::string& ca_file() const { return ca_; }
  // A certificate of this CA for the subject alternative names san ("DNS:localhost,
  // IP:127.0.0.1"), valid from now + from_s to now + to_s seconds, in dir/file.pem and
  // its key in dir/file.key. Returns the certificate's path.
  std::string issue(const std::string& file, const std::string& san, long from_s, long to_s);
  std::string key_of(const std::string& cert) const;
  // A folder of trusted certificates as a TLS library looks one up: dir/NAME-certs
  // holding the CA certificate under its subject's hash ("1a2b3c4d.0"). Returns it.
  std::string hashed_dir() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
  std::string dir_, ca_;
};

}  // namespace redori::test
