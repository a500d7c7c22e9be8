/*
 * Makes a self-signed P-256 certificate and its key with OpenSSL and writes both as PEM files. The
 * first call does the work and later calls in the process return the same paths. Within the build,
 * the public key and names go in before the extensions, and signing comes last because the
 * signature covers all of them.
 */
#include "support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {

// The free function is a template argument and the deleter has no state, so the pointer needs no
// deleter passed at construction.
template <class T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, decltype([](T *p) { Free(p); })>;

void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The certificate is passed as both issuer and subject because it signs itself. The "hash" value
// is computed from the subject's public key, so the key must already be set.
void add_extension(X509 *cert, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so `ext` still frees its own; -1 appends.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

void write_pem(const std::filesystem::path &path, auto writer) {
    FILE *file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open output");
    const bool ok = writer(file);
    // Closed before the check, so a failed write doesn't leak the handle when check throws.
    std::fclose(file);
    check(ok, "write PEM");
}

TestCertificate make(const std::filesystem::path &dir) {
    std::filesystem::create_directories(dir);
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    Owned<X509, X509_free> cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit (0xFF becomes 0x7F) keeps the number positive in DER without an extra
    // leading zero byte.
    serial[0] &= 0x7F;
    Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Offsets are seconds from now: valid from an hour ago, which tolerates small clock
    // differences, until 604800 seconds (seven days) ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    // This pointer belongs to the certificate: entries added through it change the subject in
    // place, and it must not be freed.
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, not 1, hence the test for above zero.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    TestCertificate out{dir / "cert.pem", dir / "key.pem"};
    write_pem(out.certificate, [&](FILE *f) { return PEM_write_X509(f, cert.get()) == 1; });
    write_pem(out.private_key, [&](FILE *f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    return out;
}

}  // namespace

const TestCertificate &test_certificate() {
    // If make throws, the static stays uninitialized and the next call tries again.
    static const TestCertificate certificate = [] {
        const char *root = std::getenv("QUILLORY_TEST_TMP");
        const std::filesystem::path base =
            root && *root ? std::filesystem::path(root) : std::filesystem::temp_directory_path();
        return make(base / ("tls-" + std::to_string(getpid())));
    }();
    return certificate;
}

}  // namespace test_support
