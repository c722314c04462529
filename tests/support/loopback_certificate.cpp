/*
 * Builds a P-256 key and a certificate in memory, signs the certificate with that same key and
 * writes both out as PEM files. It is valid from an hour before the call to an hour after it, so
 * it has to be made shortly before use.
 */
#include "tests/support/loopback_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace testsupport {

bool MakeLoopbackCertificate(const std::string &folder, std::string *certPem, std::string *keyPem)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    if (!key || !cert)
        return false;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients match an address against an IP entry of this extension, so the CN alone would not
    // do.
    X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_EXTENSION *bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert, san, -1);
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(san);
    X509_EXTENSION_free(bc);
    // The signature covers the extensions too, so it comes after the last of them.
    const bool signedOk = X509_sign(cert, key, EVP_sha256()) > 0;
    *certPem = folder + "/cert.pem";
    *keyPem = folder + "/key.pem";
    FILE *cf = std::fopen(certPem->c_str(), "w");
    FILE *kf = std::fopen(keyPem->c_str(), "w");
    // No cipher is given, so the key loads without a passphrase.
    const bool written = cf && kf && PEM_write_X509(cf, cert) == 1 &&
        PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (cf)
        std::fclose(cf);
    if (kf)
        std::fclose(kf);
    X509_free(cert);
    EVP_PKEY_free(key);
    return signedOk && written;
}

} // namespace testsupport
