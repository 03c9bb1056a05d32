/*
 * Makes RSA or DSA key pairs and self-signed certificates through OpenSSL and turns both into PEM
 * text. A key from createKeyPair can go to createSelfSignedCertificate, and both results to the
 * PEM functions, which borrow them without taking ownership. A failing step ends the call with an
 * empty result, and the unique_ptr owners free what was made by then.
 */
#include "certgen.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vornix::certgen {

void PKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void X509Free::operator()(X509* cert) const { X509_free(cert); }

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Copies the text out, because BIO_get_mem_data only points into the BIO's own buffer, which goes
// when the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

PKey createKeyPair(KeyType type, int bits) {
  // Checked before the cast to unsigned, which would turn -1 into a huge size.
  if (bits <= 0) return nullptr;
  if (type == TYPE_RSA) return PKey(EVP_RSA_gen(static_cast<unsigned>(bits)));
  // DSA needs domain parameters first, then the key from them.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), bits) <= 0)
    return nullptr;
  EVP_PKEY* params = nullptr;
  if (EVP_PKEY_paramgen(pctx.get(), &params) <= 0) return nullptr;
  PKey owned_params(params);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> kctx(EVP_PKEY_CTX_new(params, nullptr));
  EVP_PKEY* key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_keygen(kctx.get(), &key) <= 0) return nullptr;
  return PKey(key);
}

Certificate createSelfSignedCertificate(const std::string& issuerName, EVP_PKEY* issuerKey, std::int64_t serial,
                                        long notBefore, long notAfter, const std::string& altNames,
                                        const std::string& digest) {
  if (!issuerKey) return nullptr;
  const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
  if (!md) return nullptr;
  Certificate cert(X509_new());
  // The version field counts from zero, so 2 means version 3, which extensions need.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  if (ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial) != 1) return nullptr;
  // Both offsets count from the current time: 0 and 86400 give one day of validity starting now.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter))
    return nullptr;
  // Points into the certificate, so the entry added below changes the subject in place;
  // X509_set_issuer_name then copies the finished name.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(issuerName.c_str()),
                                 -1, -1, 0) != 1)
    return nullptr;
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), issuerKey) != 1) return nullptr;
  if (!altNames.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altNames.c_str()));
    // X509_add_ext stores a copy, so `ext` still has to be freed here.
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return nullptr;
  }
  // Signing comes last since the signature covers the fields set above; success returns the
  // signature's length, hence the test against zero.
  if (X509_sign(cert.get(), issuerKey, md) <= 0) return nullptr;
  return cert;
}

std::string certificate_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return bio_text(bio.get());
}

}  // namespace vornix::certgen
