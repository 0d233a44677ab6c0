// quillmarsh-api-client over TLS, to the server behind a TLS terminator: the answer comes through
// when the client trusts the terminator's authority and the name it checks is on the
// certificate, and the call fails when either is not so.

#include "redis_pipeline.hpp"
#include "seed_target.hpp"
#include "support/child_process.hpp"
#include "support/config_file.hpp"
#include "support/redis_server.hpp"
#include "tls_terminator.hpp"
#include "traffic_seeder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

class ClientOverTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        quillmarsh::seed::SeedOptions options;
        options.clients = 20;
        options.heavy_hitters = 3;
        quillmarsh::seed::RedisPipeline pipeline(quillmarsh::seed::resolve_target(redis.url(), {}), 100);
        heavy = quillmarsh::seed::seed_traffic(options, pipeline).heavy_hitters.front().address;
        ASSERT_TRUE(server.wait_until_listening(20051, std::chrono::seconds(20))) << server.err();
    }

    qm_test::TestRedis redis;
    qm_test::ConfigFile config = qm_test::ConfigFile::for_store(redis.url());
    qm_test::ChildProcess server{{QM_SERVER_BINARY, "-c", config.path_string()}};
    qm_test::TlsTerminator terminator;
    std::string heavy;
};

struct TlsCase {
    std::string name;
    std::vector<std::string> options;  // before the command
    int exit_status;
    std::string in_output;  // on standard output for an answer, standard error for a failure
};

TEST_F(ClientOverTls, AnswersWhenTheCertificateIsTrustedAndNamed)
{
    const auto at = "127.0.0.1:" + std::to_string(terminator.port());
    const auto ca = terminator.authority_pem().string();
    const auto verifying = "127.0.0.1:" + std::to_string(terminator.verifying_port());
    const std::vector<TlsCase> cases{
        {"address on the certificate", {"--tls", "--cacert", ca, "--server", at}, 0, "Client " + heavy + "\n"},
        {"name on the certificate",
         {"--tls", "--cacert", ca, "--authority", qm_test::TlsTerminator::certified_name, "--server", at},
         0,
         "Client " + heavy + "\n"},
        {"name not on the certificate",
         {"--tls", "--cacert", ca, "--authority", "other.quillmarsh.test", "--server", at},
         1,
         "get failed: UNAVAILABLE (14)"},
        {"authority not trusted", {"--tls", "--server", at}, 1, "get failed: UNAVAILABLE (14)"},
        {"plaintext to the TLS port", {"--server", at}, 1, "get failed: UNAVAILABLE (14)"},
        {"client certificate to a terminator that asks for one",
         {"--tls", "--cacert", ca, "--cert", terminator.client_certificate().string(), "--key",
          terminator.client_key().string(), "--server", verifying},
         0,
         "Client " + heavy + "\n"},
        {"no client certificate where one is asked for",
         {"--tls", "--cacert", ca, "--server", verifying},
         1,
         "get failed: UNAVAILABLE (14)"},
        {"a certificate without its key",
         {"--tls", "--cacert", ca, "--cert", terminator.client_certificate().string(), "--server", verifying},
         2,
         "--key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{QM_CLIENT_BINARY, "--deadline", "10"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"get", heavy});
        const auto result = qm_test::run_child(argv);
        EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
        EXPECT_THAT(c.exit_status == 0 ? result.out : result.err, HasSubstr(c.in_output)) << result.err;
    }
}

// Through the terminator the answer is the server's own: the same report as asked directly.
TEST_F(ClientOverTls, TheAnswerIsTheOneTheServerGivesDirectly)
{
    const auto ask = [this](std::vector<std::string> options) {
        std::vector<std::string> argv{QM_CLIENT_BINARY};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--rows", "0", "top", "-1"});
        return qm_test::run_child(argv);
    };
    const std::vector<std::string> tls{"--tls", "--cacert", terminator.authority_pem().string(), "--server",
                                       "127.0.0.1:" + std::to_string(terminator.port())};
    const std::vector<std::string> plaintext{"--server", "127.0.0.1:20051"};
    auto through = ask(tls);
    auto direct = ask(plaintext);
    if (through.out != direct.out) {
        // A minute turned between the two calls, and with it the minutes summed: once more.
        through = ask(tls);
        direct = ask(plaintext);
    }
    ASSERT_EQ(through.exit_status, 0) << through.err;
    EXPECT_THAT(through.out, HasSubstr("RANK  CLIENT"));
    EXPECT_EQ(through.out, direct.out);
}

}  // namespace
