// A self-signed certificate and key for trying the TLS listener out.
#pragma once

#include <string>

namespace redori_server {

// Writes DIR/tls/cert.pem and DIR/tls/key.pem (both mode 0600): an EC P-256 key and a
// certificate for "localhost" and 127.0.0.1, valid for a year. "" on success, else
// the reason.
std::string make_tls_cert(const std::string& dir);

}  // namespace redori_server
