// A throw-away certificate authority for tests: made once per test process
// in a temporary folder, trusted through SSL_CERT_FILE (the same way a user
// would point OpenSSL at a private CA), so no client code skips a check.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tidepost::testsupport {

class TempDir;

struct CertFiles {
    std::filesystem::path cert;  // PEM, the leaf certificate
    std::filesystem::path key;   // PEM, its private key
};

class TestCa {
public:
    // The process's CA; the first call creates it and sets SSL_CERT_FILE to
    // its certificate (call it before starting threads that read the
    // environment).
    static TestCa& shared();

    // A server certificate for `host` (also valid for 127.0.0.1), signed by
    // this CA. Made once per host name.
    CertFiles issue(const std::string& host);

    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    ~TestCa();

private:
    TestCa();
    std::unique_ptr<TempDir> tmp_;
    std::filesystem::path dir_;
    EVP_PKEY* ca_key_ = nullptr;  // kept in memory only
    X509* ca_ = nullptr;
};

}  // namespace tidepost::testsupport
