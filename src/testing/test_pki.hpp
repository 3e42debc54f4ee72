// Certificates for TLS tests, made at set-up in a temporary folder that is removed at exit:
// a test CA, a server certificate for localhost and 127.0.0.1 signed by it, one signed by it for
// another name, and one for the right names signed by a second CA that no test trusts.
#pragma once
#include <filesystem>
#include <string>

namespace norvane::testkit {

struct CertFiles {
    std::string cert;  // PEM certificate
    std::string key;   // PEM private key
};

class TestPki {
  public:
    // Made once per process.
    static const TestPki& instance();

    std::string ca_file;  // PEM of the trusted test CA
    CertFiles good;
    CertFiles wrong_name;
    CertFiles untrusted;
    std::filesystem::path folder;

    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;
};

}  // namespace norvane::testkit
