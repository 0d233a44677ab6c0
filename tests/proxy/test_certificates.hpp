#pragma once
// A certificate authority of the test's own and a certificate it signed for the proxy's TLS
// frontend (for the address 127.0.0.1); the operators' authority, which signs the client
// certificates the frontend accepts, and one client certificate of it; and a client certificate
// of another authority, which the frontend must refuse. Made with the openssl command-line tool,
// as packaging/README.md tells operators to.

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
    // The operators' authority (PEM), for HAProxy's ca-file.
    std::filesystem::path operators_authority_path() const { return dir_.path() / "operators.pem"; }

    struct ClientIdentity {
        std::string certificate_pem;
        std::string key_pem;
    };
    // Signed by the operators' authority, and by the server's authority (not the operators').
    const ClientIdentity& operator_client() const { return operator_client_; }
    const ClientIdentity& stranger_client() const { return stranger_client_; }

private:
    ClientIdentity client_signed_by(const std::string& authority, const std::string& name);

    qm_test::TempDir dir_;
    std::string authority_pem_;
    ClientIdentity operator_client_;
    ClientIdentity stranger_client_;
};

}  // namespace qm_test
