#include "test_certificates.hpp"

#include "support/child_process.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qm_test {
namespace {

void openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = qm_test::run_child(argv);
    // `args` must not be empty: its first element, the openssl subcommand, names the failed step
    // in the message.
    if (result.exit_status != 0) {
        throw std::runtime_error("openssl " + args.front() + " failed: " + result.err);
    }
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace

TestCertificates::TestCertificates()
{
    const auto file = [this](const char* name) { return (dir_.path() / name).string(); };
    // P-256 keys: made in milliseconds, unlike RSA ones.
    const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};

    std::vector<std::string> authority = {"req", "-x509", "-days", "2", "-subj", "/CN=quillmarsh test authority"};
    authority.insert(authority.end(), new_key.begin(), new_key.end());
    authority.insert(authority.end(), {"-keyout", file("authority.key"), "-out", file("authority.pem")});
    openssl(authority);

    std::vector<std::string> request = {"req", "-subj", "/CN=127.0.0.1"};
    request.insert(request.end(), new_key.begin(), new_key.end());
    request.insert(request.end(), {"-keyout", file("proxy.key"), "-out", file("proxy.csr")});
    openssl(request);

    // gRPC checks the address the client dialled against the subject alternative names.
    write_file(file("proxy.ext"), "subjectAltName = IP:127.0.0.1\n"
                                  "basicConstraints = critical, CA:FALSE\n"
                                  "extendedKeyUsage = serverAuth\n");
    openssl({"x509", "-req", "-days", "2", "-in", file("proxy.csr"), "-CA", file("authority.pem"), "-CAkey",
             file("authority.key"), "-CAcreateserial", "-extfile", file("proxy.ext"), "-out", file("proxy.crt")});

    write_file(proxy_pem_path(), read_file(file("proxy.crt")) + read_file(file("proxy.key")));
    authority_pem_ = read_file(file("authority.pem"));

    std::vector<std::string> operators = {"req", "-x509", "-days", "2", "-subj", "/CN=quillmarsh operators"};
    operators.insert(operators.end(), new_key.begin(), new_key.end());
    operators.insert(operators.end(), {"-keyout", file("operators.key"), "-out", file("operators.pem")});
    openssl(operators);
    operator_client_ = client_signed_by("operators", "operator");
    stranger_client_ = client_signed_by("authority", "stranger");
}

// A client certificate for `name`, signed by the authority whose files are `authority`.pem/.key.
TestCertificates::ClientIdentity TestCertificates::client_signed_by(const std::string& authority,
                                                                    const std::string& name)
{
    const auto file = [this](const std::string& leaf) { return (dir_.path() / leaf).string(); };
    openssl({"req", "-subj", "/CN=" + name, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             file(name + ".key"), "-out", file(name + ".csr")});
    write_file(file(name + ".ext"), "basicConstraints = critical, CA:FALSE\n"
                                    "extendedKeyUsage = clientAuth\n");
    openssl({"x509", "-req", "-days", "2", "-in", file(name + ".csr"), "-CA", file(authority + ".pem"), "-CAkey",
             file(authority + ".key"), "-CAcreateserial", "-extfile", file(name + ".ext"), "-out",
             file(name + ".crt")});
    return ClientIdentity{read_file(file(name + ".crt")), read_file(file(name + ".key"))};
}

}  // namespace qm_test
