// quillmarsh-api-client: asks a quillmarsh-api-server about recent client traffic from the shell.

#include "json_output.hpp"
#include "report_table.hpp"
#include "server_address.hpp"
#include "service_caller.hpp"
#include "status_name.hpp"
#include "wire/block_type.hpp"

#include <CLI/CLI.hpp>

#include <cmath>
#include <functional>
#include <iostream>

namespace {

using quillmarsh::client::TableOptions;

// Values of the options that every command shares. The initial values are also the defaults shown
// by --help, because capture_default_str reads them when an option is registered.
struct Settings {
    std::string server = "localhost:20051";
    double deadline_seconds = 10;
    bool json = false;
    TableOptions table;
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

// The options write straight into settings, so it must outlive the parse.
void add_global_options(CLI::App& app, Settings& settings)
{
    app.add_option("--server", settings.server, "Server address HOST[:PORT]; the port defaults to 20051")
        ->capture_default_str();
    // The deadline is later rounded to whole milliseconds. The smallest accepted value, 0.001 s,
    // gives 1 ms, so it does not round down to a deadline of zero.
    app.add_option("--deadline", settings.deadline_seconds,
                   "Seconds to wait for the answer; the server abandons the call when it passes")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 1e6));
    app.add_flag("--json", settings.json,
                 "Print the whole answer as one line of JSON (protobuf JSON mapping: counts are strings)");
    app.add_option("--rows", settings.table.rows,
                   "Entries shown of each URL, user-agent and block list in tables; 0 shows all")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{0}, std::size_t{1'000'000'000}));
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

// Parses the command line, makes the one call it asks for and prints the outcome. The exit status
// is 0 for an answer or for help, 1 for a failed call or an exception, and 2 for a command line
// that could not be used.
int main(int argc, char** argv)
{
    CLI::App app{"Queries the trafficstats.ClientData service of quillmarsh-api-server.\n"
                 "Failed calls print the gRPC status on standard error and exit with status 1.",
                 "quillmarsh-api-client"};
    app.require_subcommand(1);
    // Lets the shared options follow the command, as in "top 5 --json". Subcommands take this
    // setting over when they are created, so it must come before add_subcommand.
    app.fallthrough();
    Settings settings;
    Requests requests;
    add_global_options(app, settings);

    auto* get = app.add_subcommand("get", "One client over the last five minutes: classes, URLs, "
                                          "user agents (summed over the five whole minutes before the current "
                                          "one) and the virtual hosts it reached in the last 300 s");
    get->add_option("ip", requests.client_ip, "Client IP address, as the log-processing programs wrote it")->required();
    auto* top = app.add_subcommand("top", "The N clients with the most virtual hosts in the last 300 s among "
                                          "those with at least 100 hits over five minutes, each with its report");
    top->add_option("n", requests.max_results, "How many clients to list (negative: all)")->required();
    auto* over = app.add_subcommand("over", "Like top, but every such client reached by at least N "
                                            "virtual hosts in the last 300 s");
    over->add_option("n", requests.over, "Least number of virtual hosts")->required();
    auto* blocks = app.add_subcommand("blocks", "The hourly block lists (the _418 and _429 sorted sets), whole, "
                                                "most recent hour first");
    blocks
        ->add_option("--hours", requests.hours_back,
                     "Look-back span: reads the N-1 whole hours before the current one (at most 8784)")
        ->capture_default_str();
    // The option takes several values and the check applies to each, so "--type 418 429" is
    // accepted too.
    blocks->add_option("--type", requests.block_codes, "Only the 418 or only the 429 lists (default: both)")
        ->check(CLI::IsMember({418, 429}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::RequiredError& error) {
        // RequiredError derives from ParseError, so it must be caught first. It also reports a
        // missing argument: "get" without an address has a subcommand, and there the parser's own
        // message fits.
        if (app.get_subcommands().empty()) {
            return command_missing(app, error);
        }
        return app.exit(error) == 0 ? 0 : 2;
    } catch (const CLI::ParseError& error) {
        // A request for --help arrives as an exception as well. exit prints the help and returns
        // 0; the parser's various error codes are folded into 2.
        const auto status = app.exit(error);
        return status == 0 ? 0 : 2;
    }

    try {
        // Rounds instead of truncating: 0.0018 s becomes 2 ms, not 1 ms.
        const auto deadline = std::chrono::milliseconds(std::llround(settings.deadline_seconds * 1000));
        quillmarsh::client::ServiceCaller caller(quillmarsh::client::with_default_port(settings.server), deadline);
        using namespace quillmarsh::client;
        if (get->parsed()) {
            trafficstats::SingleClientResponse answer;
            // The answer type is spelled out because the compiler cannot deduce it from a plain
            // function such as format_client passed as a std::function.
            return report<trafficstats::SingleClientResponse>("get", caller.get(requests.client_ip, answer), answer,
                                                              settings, format_client);
        }
        if (top->parsed() || over->parsed()) {
            trafficstats::MultiClientResponse answer;
            // Both commands return the same kind of answer and share one table, so just the call
            // and the name in error messages differ.
            const auto status =
                top->parsed() ? caller.top(requests.max_results, answer) : caller.over(requests.over, answer);
            return report<trafficstats::MultiClientResponse>(top->parsed() ? "top" : "over", status, answer, settings,
                                                             format_ranking);
        }
        // Exactly one subcommand is required, so when it is none of the three above it must be
        // blocks.
        trafficstats::BlockQueryResult answer;
        return report<trafficstats::BlockQueryResult>(
            "blocks", caller.blocks(requests.hours_back, type_filter(requests.block_codes), answer), answer, settings,
            format_blocks);
    } catch (const std::exception& error) {
        std::cerr << "quillmarsh-api-client: " << error.what() << '\n';
        return 1;
    }
}
