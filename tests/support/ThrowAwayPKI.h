/*
 * Mints short-lived certificate chains with OpenSSL and passes them around as PEM text. A chain
 * starts with a self-signed root; each further certificate is made by parsing the issuer's PEM
 * back into a key and a certificate, generating a new key and signing with the issuer's. An
 * identity minted as an authority can in turn be the issuer of the next. No state is kept between
 * calls, and a step that fails its check throws std::runtime_error.
 */
#pragma once
// Certificates minted at run time for the update's code signature: a root authority and signing
// certificates below it, each with a fresh P-256 key that lives only in memory. No key is ever
// written to the repository.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace VelmoraTest {

// The key and certificate belong together: the certificate carries the public half of this key.
// The key's PEM is not encrypted.
struct ThrowAwayIdentity {
    std::string keyPEM;
    std::string certificatePEM;
};

namespace ThrowAwayPKI {

namespace detail {

// These deleters let unique_ptr own OpenSSL objects, so they are freed also when a check throws
// halfway.
struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCertificate {
    void operator()(X509* c) const { X509_free(c); }
};
struct FreeBIO {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Certificate = std::unique_ptr<X509, FreeCertificate>;

inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("minting a test certificate: ") + what);
}

inline std::string keyPEM(EVP_PKEY* key) {
    std::unique_ptr<BIO, FreeBIO> out(BIO_new(BIO_s_mem()));
    require(out && PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

inline std::string certificatePEM(X509* certificate) {
    std::unique_ptr<BIO, FreeBIO> out(BIO_new(BIO_s_mem()));
    require(out && PEM_write_bio_X509(out.get(), certificate) == 1, "certificate PEM");
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Gives a null key when the text cannot be parsed; the caller has to check. The BIO reads the text
// in place without copying it.
inline Key readKey(const std::string& text) {
    std::unique_ptr<BIO, FreeBIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return Key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

inline Certificate readCertificate(const std::string& text) {
    std::unique_ptr<BIO, FreeBIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return Certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

inline void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // No configuration database is attached, so values must be complete in themselves and cannot
    // refer to sections of one.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "extension");
    // X509_add_ext appends a copy, so the extension made here is still ours to free.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `subjectKey`, signed by `issuerKey` (self-signed when `issuer` is null),
// valid from `notBefore` to `notAfter` seconds around now.
inline Certificate issue(EVP_PKEY* subjectKey, const std::string& commonName, const std::string& organizationalUnit,
                         X509* issuer, EVP_PKEY* issuerKey, bool authority, long notBefore, long notAfter) {
    Certificate certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 63 bits, so it encodes as a positive number in
    // at most eight bytes: a first byte of 0xF3 becomes 0x73.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Both offsets count from the system's time, not from a test's manual clock.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfter);
    // This points at the name inside the certificate, so the entries below change the certificate
    // directly.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velmora Test"), -1, -1, 0);
    if (!organizationalUnit.empty()) {
        X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(organizationalUnit.c_str()), -1, -1, 0);
    }
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // The name is copied, so for a self-signed certificate the subject must be complete by now.
    // Otherwise the issuer's subject is taken, which is how a verifier finds the next certificate
    // up.
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate.get(), subjectKey);
    X509* signer = issuer ? issuer : certificate.get();
    // An authority may sign certificates and revocation lists; any other certificate may only sign
    // data, and only for code signing.
    if (authority) {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate.get(), signer, NID_ext_key_usage, "codeSigning");
    }
    // "hash" is computed from the certificate's public key, so the key must have been set before.
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    // The signature covers all fields and extensions, so it comes last. X509_sign returns the
    // signature's length, or 0 on failure.
    require(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

inline Key newKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "key");
    return key;
}

}  // namespace detail

// A self-signed root authority.
inline ThrowAwayIdentity root(const std::string& commonName = "Velmora Test Root") {
    auto key = detail::newKey();
    // The same key is subject and signer. Valid from an hour ago for 2,592,000 seconds (30 days)
    // from now, longer than a signer's default of one day.
    auto certificate = detail::issue(key.get(), commonName, "", nullptr, key.get(), true, -3600, 86400 * 30);
    return {detail::keyPEM(key.get()), detail::certificatePEM(certificate.get())};
}

// A code-signing certificate with this OU (the team id), issued by `issuer`, valid from
// `notBefore` to `notAfter` seconds around now; an intermediate authority when `authority`.
inline ThrowAwayIdentity signer(const ThrowAwayIdentity& issuer, const std::string& organizationalUnit,
                                long notBefore = -3600, long notAfter = 86400, bool authority = false) {
    auto issuerKey = detail::readKey(issuer.keyPEM);
    auto issuerCertificate = detail::readCertificate(issuer.certificatePEM);
    // Either PEM being unreadable ends here, before a new key is made.
    detail::require(issuerKey && issuerCertificate, "issuer");
    auto key = detail::newKey();
    auto certificate = detail::issue(key.get(), "Velmora Test Signing", organizationalUnit, issuerCertificate.get(),
                                     issuerKey.get(), authority, notBefore, notAfter);
    // Holds the new certificate alone; the issuer's is not appended, so a longer chain has to be
    // put together by the caller.
    return {detail::keyPEM(key.get()), detail::certificatePEM(certificate.get())};
}

}  // namespace ThrowAwayPKI
}  // namespace VelmoraTest
