/*
 * Makes a self-signed root with OpenSSL and uses it to sign one server certificate per host. Root
 * and leaf share the same steps: generate a key, fill in a certificate, set the issuer name, add
 * extensions, sign, write PEM. Signing has to come after every other change to the certificate,
 * because the signature covers them all. A mutex serialises issuing, and the files on disk serve
 * as the cache.
 */
#include "support/test_ca.hpp"

#include "support/temp_dir.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tidepost::testsupport {

namespace fs = std::filesystem;

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
    Key k(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(k != nullptr, "key generation failed");
    return k;
}

// The context carries both certificates because some values are computed from them: "hash" from
// the subject's key, "keyid:always" from the issuer's key identifier. The root therefore needs its
// own identifier before it can issue leaves.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& cn) {
    Cert c(X509_new(), X509_free);
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(c.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 127 bits: a first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    // Validity starts an hour in the past, which tolerates small clock differences, and ends seven
    // days from now.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return c;
}

void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "cannot write PEM file");
    // Exactly one of `cert` and `key` is given, and a null `cert` selects the key. The result is
    // checked only after `fclose`, so a failure does not leak the handle.
    bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "PEM write failed");
}

std::mutex g_mu;

}  // namespace

TestCa& TestCa::shared() {
    static TestCa ca;  // its folder is removed at exit
    return ca;
}

TestCa::TestCa() : tmp_(std::make_unique<TempDir>("tidepost-ca")) {
    dir_ = tmp_->path();
    // `mkdtemp` creates the folder with mode 0700; this widens it to 0755 so that other users can
    // enter it.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    const fs::path ca_cert = dir_ / "ca.pem";
    Key key = new_key();
    Cert cert = new_cert(key.get(), "Tidepost Test CA");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "CA signing failed");
    write_pem(ca_cert, cert.get(), nullptr);
    // Ownership moves to the raw members only once signing and writing have succeeded. Until then
    // the smart pointers free both if a check throws.
    ca_key_ = key.release();
    ca_ = cert.release();
    ::setenv("SSL_CERT_FILE", ca_cert.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
}

TestCa::~TestCa() {
    EVP_PKEY_free(ca_key_);
    X509_free(ca_);
}

CertFiles TestCa::issue(const std::string& host) {
    std::lock_guard lock(g_mu);
    CertFiles files{dir_ / (host + ".pem"), dir_ / (host + ".key")};
    // Both files must exist to be reused. The key is written last, so a certificate left alone by
    // a failed key write is made again.
    if (fs::exists(files.cert) && fs::exists(files.key)) return files;
    Key key = new_key();
    Cert cert = new_cert(key.get(), host);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_));
    add_ext(cert.get(), ca_, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca_, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), ca_, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca_, NID_subject_alt_name, ("DNS:" + host + ",IP:127.0.0.1").c_str());
    add_ext(cert.get(), ca_, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), ca_key_, EVP_sha256()) > 0, "signing failed");
    write_pem(files.cert, cert.get(), nullptr);
    write_pem(files.key, nullptr, key.get());
    // the key must be readable by whoever runs the server; the folder is ours alone
    fs::permissions(files.key, fs::perms::owner_read | fs::perms::owner_write);
    return files;
}

}  // namespace tidepost::testsupport
