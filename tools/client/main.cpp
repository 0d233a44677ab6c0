// quillmarsh-api-client: asks a quillmarsh-api-server about recent client traffic from the shell.

#include "ip_text.hpp"
#include "json_output.hpp"
#include "report_table.hpp"
#include "server_address.hpp"
#include "service_caller.hpp"
#include "status_name.hpp"
#include "wire/block_type.hpp"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace {

using quillmarsh::client::TableOptions;

struct Settings {
    std::string server = "localhost:20051";
    double deadline_seconds = 10;
    bool json = false;
    TableOptions table;
    bool tls = false;
    std::string cacert;
    std::string authority;
    std::string cert;
    std::string key;
};

// Arguments of all four commands, of which a run reads just those of the chosen one. The n of top
// and of over is required, so their initial values here are replaced before they are used.
struct Requests {
    std::string client_ip;
    std::int32_t max_results = 10;
    std::int32_t over = 1;
    std::uint32_t hours_back = 24;
    std::vector<int> block_codes;
};

// Prints the answer, or the failed status on standard error; the exit status tells which.
template <typename Answer>
int report(const char* method, const grpc::Status& status, const Answer& answer, const Settings& settings,
           const std::function<std::string(const Answer&, const TableOptions&)>& format)
{
    // A failed call returns before anything is written to standard output, so a script that reads
    // it does not mistake an unfilled answer for a real one.
    if (!status.ok()) {
        std::cerr << "quillmarsh-api-client: " << method
                  << " failed: " << quillmarsh::client::status_code_name(status.error_code()) << " ("
                  << static_cast<int>(status.error_code()) << "): " << status.error_message() << '\n';
        return 1;
    }
    // The tables end with their own line break, but the JSON text has none, so it is added here.
    std::cout << (settings.json ? quillmarsh::client::to_json(answer) + "\n" : format(answer, settings.table));
    return 0;
}

// The option admits only 418 and 429, so every code has its kind.
std::vector<std::int32_t> type_filter(const std::vector<int>& codes)
{
    // Without --type this stays empty, and the request then carries no type filter.
    std::vector<std::int32_t> kinds;
    for (const auto code : codes) {
        kinds.push_back(quillmarsh::api::wire::block_type_of(code).value());
    }
    return kinds;
}

// A validator from a function that names the problem of a text, or nothing.
template <typename Problem>
CLI::Validator checked_by(Problem problem)
{
    return CLI::Validator([problem](const std::string& text) { return problem(text).value_or(""); }, "");
}

// The range in the error ("Value 99999999999 not in range [-2147483648 - 2147483647]") and not in
// the help, where the option's text says it in words.
template <typename Number>
CLI::Validator within(Number low, Number high)
{
    return CLI::Range(low, high).description("");
}

// Range's own message writes fractions as "0.001000 to 1000000.000000".
CLI::Validator seconds_within(double low, double high, const std::string& range_text)
{
    return CLI::Validator(
        [low, high, range_text](const std::string& text) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value) || !(value >= low && value <= high)) {
                return "Value " + text + " not in range " + range_text;
            }
            return "";
        },
        "");
}

template <typename Number>
CLI::Validator any_of_type()
{
    return within(std::numeric_limits<Number>::min(), std::numeric_limits<Number>::max());
}

void add_global_options(CLI::App& app, Settings& settings)
{
    app.add_option("--server", settings.server,
                   "The server to ask: an IPv4 address or a host name, and a port 1 to 65535 after a colon "
                   "(default localhost:20051; without a port, 20051)")
        ->type_name("HOST[:PORT]")
        ->check(checked_by(quillmarsh::client::server_address_problem));
    app.add_option("--deadline", settings.deadline_seconds,
                   "Seconds to wait for the answer, 0.001 to 1000000 (default 10); the server gives the call up "
                   "when they have passed")
        ->type_name("SECONDS")
        ->check(seconds_within(0.001, 1e6, "0.001 to 1000000 seconds"));
    app.add_flag("--json", settings.json,
                 "Print the whole answer as one line of JSON (protobuf JSON mapping: counts are strings)");
    app.add_option("--rows", settings.table.rows,
                   "Entries shown of each URL, user-agent and block list in tables (default 10; 0 shows all)")
        ->type_name("N")
        ->check(within(std::size_t{0}, std::size_t{1'000'000'000}));
    auto* tls = app.add_flag("--tls", settings.tls,
                             "Connect over TLS, to a TLS terminator in front of the server (the server itself "
                             "speaks plaintext only)");
    app.add_option("--cacert", settings.cacert,
                   "With --tls: trust the certificate authorities in this PEM file instead of the system's")
        ->type_name("FILE")
        ->check(CLI::Validator(CLI::ExistingFile).description(""))
        ->needs(tls);
    app.add_option("--authority", settings.authority,
                   "With --tls: the name the certificate must carry and the call is addressed to, when it is "
                   "not the host of --server")
        ->type_name("NAME")
        ->check(checked_by([](const std::string& name) -> std::optional<std::string> {
            if (const auto problem = quillmarsh::client::host_problem(name)) {
                return "not a host name or address: \"" + name + "\" (" + *problem + ")";
            }
            return std::nullopt;
        }))
        ->needs(tls);
    auto* cert = app.add_option("--cert", settings.cert,
                                "With --tls and --key: present the client certificate (chain) in this PEM file, to a "
                                "terminator that only serves clients with one")
                     ->type_name("FILE")
                     ->check(CLI::Validator(CLI::ExistingFile).description(""))
                     ->needs(tls);
    auto* key = app.add_option("--key", settings.key, "With --cert: the client certificate's private key (PEM)")
                    ->type_name("FILE")
                    ->check(CLI::Validator(CLI::ExistingFile).description(""))
                    ->needs(cert);
    cert->needs(key);
}

// The whole of a PEM file named by `option`; a file that cannot be read, or is empty, is an error.
std::string pem_file(const std::string& option, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) {
        throw std::runtime_error(option + ": cannot read " + path);
    }
    return pem.str();
}

quillmarsh::client::ChannelSecurity channel_security(const Settings& settings)
{
    quillmarsh::client::ChannelSecurity security{settings.tls, "", settings.authority, "", ""};
    if (!settings.cacert.empty()) {
        security.trusted_pem = pem_file("--cacert", settings.cacert);
    }
    if (!settings.cert.empty()) {
        security.certificate_pem = pem_file("--cert", settings.cert);
        security.key_pem = pem_file("--key", settings.key);
    }
    return security;
}

// The server takes any text as a client; one that is no address most likely names nobody.
void note_if_not_an_address(const std::string& client_ip)
{
    if (!quillmarsh::client::is_ip_address(client_ip)) {
        std::cerr << "quillmarsh-api-client: note: \"" << client_ip
                  << "\" is not an IP address; the server reports on it all the same, as on any text\n";
    }
}

// A missing or mistyped command: name the four, and the word that was not one of them. For a
// mistyped one the parser's own "A subcommand is required" would only mislead: one was given.
int command_missing(const CLI::App& app, const CLI::ParseError& error)
{
    const auto unknown = app.remaining();
    if (!unknown.empty() && !unknown.front().starts_with('-')) {
        std::cerr << "Unknown command \"" << unknown.front() << "\". ";
    } else {
        app.exit(error);
    }
    std::cerr << "Commands: get, top, over, blocks (quillmarsh-api-client --help explains them).\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Queries the trafficstats.ClientData service of quillmarsh-api-server.\n"
                 "Failed calls print the gRPC status on standard error and exit with status 1.",
                 "quillmarsh-api-client"};
    app.require_subcommand(1);
    app.fallthrough();
    Settings settings;
    Requests requests;
    add_global_options(app, settings);

    auto* get = app.add_subcommand("get", "One client: its request classes, URLs and user agents over the five "
                                          "whole minutes before the current one, and the virtual hosts it reached "
                                          "in the last 300 s");
    get->add_option("ip", requests.client_ip, "The client's IP address, as the log-processing programs wrote it")
        ->type_name("")
        ->required();
    auto* top = app.add_subcommand("top", "The N most active clients, each with its report: those with at least "
                                          "100 hits over the five minutes, most virtual hosts in the last 300 s "
                                          "first (more hits first among equals)");
    top->add_option("n", requests.max_results, "How many clients to list (negative: all)")
        ->type_name("")
        ->check(any_of_type<std::int32_t>())
        ->required();
    auto* over = app.add_subcommand("over", "Every client of the same ranking that reached at least N virtual "
                                            "hosts in the last 300 s, each with its report");
    over->add_option("n", requests.over,
                     "The fewest virtual hosts a listed client reached (0: all clients of the "
                     "ranking; negative: none)")
        ->type_name("")
        ->check(any_of_type<std::int32_t>())
        ->required();
    auto* blocks = app.add_subcommand("blocks", "The hourly block lists (the _418 and _429 sorted sets), whole, "
                                                "most recent hour first");
    blocks
        ->add_option("--hours", requests.hours_back,
                     "Look back N hours: reads the N-1 whole hours before the current one (default 24; the server "
                     "takes at most 8784)")
        ->type_name("N")
        ->check(any_of_type<std::uint32_t>());
    blocks->add_option("--type", requests.block_codes, "Only the 418 or only the 429 lists (default: both)")
        ->type_name("CODE")
        ->check(CLI::IsMember({418, 429}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::RequiredError& error) {
        if (app.get_subcommands().empty()) {
            return command_missing(app, error);
        }
        return app.exit(error) == 0 ? 0 : 2;
    } catch (const CLI::ParseError& error) {
        const auto status = app.exit(error);
        return status == 0 ? 0 : 2;
    }

    try {
        const auto deadline = std::chrono::milliseconds(std::llround(settings.deadline_seconds * 1000));
        quillmarsh::client::ServiceCaller caller(quillmarsh::client::with_default_port(settings.server), deadline,
                                                 channel_security(settings));
        using namespace quillmarsh::client;
        if (get->parsed()) {
            note_if_not_an_address(requests.client_ip);
            trafficstats::SingleClientResponse answer;
            return report<trafficstats::SingleClientResponse>("get", caller.get(requests.client_ip, answer), answer,
                                                              settings, format_client);
        }
        if (top->parsed() || over->parsed()) {
            trafficstats::MultiClientResponse answer;
            const auto status =
                top->parsed() ? caller.top(requests.max_results, answer) : caller.over(requests.over, answer);
            return report<trafficstats::MultiClientResponse>(top->parsed() ? "top" : "over", status, answer, settings,
                                                             format_ranking);
        }
        trafficstats::BlockQueryResult answer;
        return report<trafficstats::BlockQueryResult>(
            "blocks", caller.blocks(requests.hours_back, type_filter(requests.block_codes), answer), answer, settings,
            format_blocks);
    } catch (const std::exception& error) {
        std::cerr << "quillmarsh-api-client: " << error.what() << '\n';
        return 1;
    }
}
