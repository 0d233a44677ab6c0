#pragma once
// A TLS terminator in front of the server on 127.0.0.1:20051, as an operator puts HAProxy there:
// TLS with ALPN h2 on a loopback port, HTTP/2 in plaintext to the server. Its certificate is
// signed by an authority of the test's own and names both "api.quillmarsh.test" and 127.0.0.1.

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
    // The authority's certificate (PEM), for clients to trust.
    std::filesystem::path authority_pem() const { return dir_.path() / "authority.pem"; }

private:
    void make_certificates() const;

    qm_test::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<qm_test::ChildProcess> haproxy_;
};

}  // namespace qm_test
