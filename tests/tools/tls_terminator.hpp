#pragma once
// A TLS terminator in front of the server on 127.0.0.1:20051, as an operator puts HAProxy there:
// TLS with ALPN h2 on a loopback port, HTTP/2 in plaintext to the server. Its certificate is
// signed by an authority of the test's own and names both "api.quillmarsh.test" and 127.0.0.1.
// A second port serves only clients with a certificate of that authority, as the recipe's
// frontend does; the authority issues one for the tests.

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qm_test {

class TlsTerminator {
public:
    static constexpr const char* certified_name = "api.quillmarsh.test";

    // Returns once HAProxy listens; throws std::runtime_error when openssl or HAProxy fails.
    TlsTerminator();

    std::uint16_t port() const { return port_; }
    // The port that asks for a client certificate (HAProxy's "verify required").
    std::uint16_t verifying_port() const { return verifying_port_; }
    // The authority's certificate (PEM), for clients to trust.
    std::filesystem::path authority_pem() const { return dir_.path() / "authority.pem"; }
    // A client certificate the authority issued, and its key.
    std::filesystem::path client_certificate() const { return dir_.path() / "client.crt"; }
    std::filesystem::path client_key() const { return dir_.path() / "client.key"; }

private:
    void make_certificates() const;

    qm_test::TempDir dir_;
    std::uint16_t port_ = 0;
    std::uint16_t verifying_port_ = 0;
    std::unique_ptr<qm_test::ChildProcess> haproxy_;
};

}  // namespace qm_test
