// Key pairs and self-signed X.509 certificates on OpenSSL 3, for the web
// server's HTTPS when no certificate is given.
//
// Thread safety: plain functions without shared state.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vornix::certgen {

enum KeyType { TYPE_RSA, TYPE_DSA };

struct PKeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct X509Free {
  void operator()(X509* cert) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// A new key pair of `bits` bits; nothing when OpenSSL refuses (an unusable
// size, no entropy).
PKey createKeyPair(KeyType type, int bits);

// A version 3 certificate whose subject and issuer are the common name
// `issuerName`, with the public key of `issuerKey`, signed by it with
// `digest`. `notBefore` and `notAfter` are seconds from now; `altNames` the
// subjectAltName value ("DNS:a,IP:1.2.3.4"), left out when empty. Nothing
// when OpenSSL refuses (unknown digest, malformed names).
Certificate createSelfSignedCertificate(const std::string& issuerName, EVP_PKEY* issuerKey, std::int64_t serial,
                                        long notBefore, long notAfter, const std::string& altNames,
                                        const std::string& digest = "sha256");

// PEM texts of a certificate and of an unencrypted private key ("" on failure).
std::string certificate_pem(X509* cert);
std::string private_key_pem(EVP_PKEY* key);

}  // namespace vornix::certgen
