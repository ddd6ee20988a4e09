// A throw-away P-256 key and self-signed certificate for in-process servers.
#pragma once

#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quor::testing {

inline bool useTestServerCert(SSL_CTX* ctx) {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  bssl::UniquePtr<X509> cert(X509_new());
  if (!ec || !EC_KEY_generate_key(ec.get()) || !key || !EVP_PKEY_set1_EC_KEY(key.get(), ec.get()) || !cert)
    return false;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_set_version(cert.get(), X509_VERSION_3) ||
      !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const uint8_t*>("localhost"), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key.get()) ||
      !X509_sign(cert.get(), key.get(), EVP_sha256()))
    return false;
  return SSL_CTX_use_certificate(ctx, cert.get()) && SSL_CTX_use_PrivateKey(ctx, key.get());
}

}  // namespace quor::testing
