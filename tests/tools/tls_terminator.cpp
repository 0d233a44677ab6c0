#include "tls_terminator.hpp"

#include "support/redis_server.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qm_test {
namespace {

void openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {QM_OPENSSL};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = qm_test::run_child(argv);
    if (result.exit_status != 0) {
        throw std::runtime_error("openssl " + args.front() + " failed: " + result.err);
    }
}

void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void TlsTerminator::make_certificates() const
{
    const auto file = [this](const char* name) { return (dir_.path() / name).string(); };
    // P-256 keys: made in milliseconds, unlike RSA ones.
    const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};

    std::vector<std::string> authority = {"req", "-x509", "-days",
                                          "2",   "-subj", "/CN=quillmarsh client test authority"};
    authority.insert(authority.end(), new_key.begin(), new_key.end());
    authority.insert(authority.end(), {"-keyout", file("authority.key"), "-out", file("authority.pem")});
    openssl(authority);

    std::vector<std::string> request = {"req", "-subj", std::string("/CN=") + certified_name};
    request.insert(request.end(), new_key.begin(), new_key.end());
    request.insert(request.end(), {"-keyout", file("terminator.key"), "-out", file("terminator.csr")});
    openssl(request);

    write_file(file("terminator.ext"), std::string("subjectAltName = DNS:") + certified_name
                                           + ", IP:127.0.0.1\n"
                                             "basicConstraints = critical, CA:FALSE\n"
                                             "extendedKeyUsage = serverAuth\n");
    openssl({"x509", "-req", "-days", "2", "-in", file("terminator.csr"), "-CA", file("authority.pem"), "-CAkey",
             file("authority.key"), "-CAcreateserial", "-extfile", file("terminator.ext"), "-out",
             file("terminator.crt")});
    write_file(file("terminator.pem"), read_file(file("terminator.crt")) + read_file(file("terminator.key")));

    std::vector<std::string> client = {"req", "-subj", "/CN=quillmarsh operator tool"};
    client.insert(client.end(), new_key.begin(), new_key.end());
    client.insert(client.end(), {"-keyout", file("client.key"), "-out", file("client.csr")});
    openssl(client);
    write_file(file("client.ext"), "basicConstraints = critical, CA:FALSE\n"
                                   "extendedKeyUsage = clientAuth\n");
    openssl({"x509", "-req", "-days", "2", "-in", file("client.csr"), "-CA", file("authority.pem"), "-CAkey",
             file("authority.key"), "-CAcreateserial", "-extfile", file("client.ext"), "-out", file("client.crt")});
}

TlsTerminator::TlsTerminator() : port_(qm_test::free_loopback_port()), verifying_port_(qm_test::free_loopback_port())
{
    make_certificates();
    const auto config = dir_.path() / "haproxy.cfg";
    write_file(config, "defaults\n"
                       "    mode http\n"
                       "    timeout connect 5s\n"
                       "    timeout client 30s\n"
                       "    timeout server 30s\n"
                       "frontend tls\n"
                       "    bind 127.0.0.1:"
                           + std::to_string(port_) + " ssl crt " + (dir_.path() / "terminator.pem").string()
                           + " alpn h2\n"
                             "    default_backend quillmarsh\n"
                             "frontend verifying\n"
                             "    bind 127.0.0.1:"
                           + std::to_string(verifying_port_) + " ssl crt " + (dir_.path() / "terminator.pem").string()
                           + " alpn h2 verify required ca-file " + authority_pem().string()
                           + "\n"
                             "    default_backend quillmarsh\n"
                             "backend quillmarsh\n"
                             "    server api 127.0.0.1:20051 proto h2\n");
    haproxy_ =
        std::make_unique<qm_test::ChildProcess>(std::vector<std::string>{QM_HAPROXY, "-db", "-f", config.string()});
    if (!haproxy_->wait_until_listening(port_, std::chrono::seconds(20))
        || !haproxy_->wait_until_listening(verifying_port_, std::chrono::seconds(20))) {
        throw std::runtime_error("HAProxy did not listen on port " + std::to_string(port_) + ": " + haproxy_->err());
    }
}

}  // namespace qm_test
