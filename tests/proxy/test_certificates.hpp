#pragma once
// A certificate authority of the test's own and a certificate it signed for the proxy's TLS
// frontend (for the address 127.0.0.1), made with the openssl command-line tool.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace qm_test {

class TestCertificates {
public:
    // Throws std::runtime_error when openssl fails.
    TestCertificates();

    // The authority's certificate (PEM), for clients to trust.
    const std::string& authority_pem() const { return authority_pem_; }
    // The proxy's certificate followed by its private key, in one PEM file as HAProxy reads it.
    std::filesystem::path proxy_pem_path() const { return dir_.path() / "proxy.pem"; }

private:
    qm_test::TempDir dir_;
    std::string authority_pem_;
};

}  // namespace qm_test
