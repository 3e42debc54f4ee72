/*
 * Builds throwaway X.509 certificates with OpenSSL and writes them as PEM files for TLS tests to
 * load. The constructor makes the temporary folder and two CAs, and leaf() issues each server
 * certificate from one of them. A CA must be complete before it issues, because make_cert() takes
 * the issuer's subject name and key identifier from it. A failure caught by check() throws out of
 * the constructor, so callers get no half-made set.
 */
#include "testing/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace norvane::testkit {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate set-up failed: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// `value` is OpenSSL's configuration text. "hash" is computed from the certificate's public key
// and "keyid" is copied from the issuer's subject key identifier, so the key must be set, and the
// issuer must carry that extension, before this runs.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the local extension still has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Self-signed when issuer is null.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san,
               long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting a day in the past keeps the certificate valid for a peer whose clock runs slightly
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Norvane tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    // A self-signed certificate is its own issuer, so its subject name must be filled in before it
    // is copied as the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
        add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers the fields and extensions set above;
    // X509_sign returns the signature's length, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open certificate file");
    // The result is kept until the file is closed, as check() may throw.
    bool ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
    check(ok, "write certificate");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open key file");
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "write key");
}

CertFiles leaf(const std::filesystem::path& folder, const char* stem, const char* cn, const char* san,
               X509* ca, EVP_PKEY* ca_key, long serial) {
    Key key = make_key();
    Cert cert = make_cert(key.get(), cn, ca, ca_key, false, san, serial);
    CertFiles files{(folder / (std::string(stem) + ".pem")).string(),
                    (folder / (std::string(stem) + ".key")).string()};
    write_cert(files.cert, cert.get());
    write_key(files.key, key.get());
    return files;
}

}  // namespace

TestPki::TestPki() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/norvane-pki-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the real folder name only after
    // this call.
    check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    folder = pattern;

    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "Norvane Test CA", nullptr, nullptr, true, nullptr, 1);
    ca_file = (folder / "ca.pem").string();
    write_cert(ca_file, ca.get());

    Key other_ca_key = make_key();
    Cert other_ca = make_cert(other_ca_key.get(), "Untrusted Test CA", nullptr, nullptr, true, nullptr, 2);

    good = leaf(folder, "server", "localhost", "DNS:localhost,IP:127.0.0.1", ca.get(), ca_key.get(), 10);
    // Signed by the same CA as `good`, so only the host name check can tell them apart;
    // `untrusted` has the right names and differs in its issuer.
    wrong_name = leaf(folder, "wrong_name", "wrong.example", "DNS:wrong.example", ca.get(), ca_key.get(), 11);
    untrusted = leaf(folder, "untrusted", "localhost", "DNS:localhost,IP:127.0.0.1", other_ca.get(),
                     other_ca_key.get(), 12);
}

TestPki::~TestPki() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

const TestPki& TestPki::instance() {
    static TestPki pki;
    return pki;
}

}  // namespace norvane::testkit
