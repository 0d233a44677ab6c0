// The parser of the product's command line, built on CLI11. Pure: it returns what to print and the
// exit status instead of printing or exiting, so that ARGS alone decides how the process ends.

#include "quillmarsh/util/args.hpp"
#include "quillmarsh/util/utf8.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>

namespace quillmarsh::util {
namespace {

constexpr int exit_ok = 0;
constexpr int exit_usage_error = 2;

// Shows the program's file name in the usage line, as the user typed it, while the parser keeps
// its own name "quillmarsh".
class ProgramNameFormatter : public CLI::Formatter {
public:
    explicit ProgramNameFormatter(std::string program_name) : program_name_(std::move(program_name)) {}
    std::string make_usage(const CLI::App* app, std::string) const override
    {
        return CLI::Formatter::make_usage(app, program_name_);
    }

private:
    std::string program_name_;
};

void add_flag(CLI::App& app, const std::string& names, bool& target, const std::string& help)
{
    // A flag takes no value ("--debug=0" is an error) and may be given once.
    app.add_flag(names, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
}

// The parser takes the word after a valued option whatever it is, so "-c -d" would read "-d" as the
// file and lose the flag. A value that looks like an option means the value is missing; a path that
// starts with "-" is still given as "--cfgfile=./-x".
CLI::Validator not_an_option()
{
    return CLI::Validator(
        [](const std::string& value) -> std::string {
            if (value.size() > 1 && value.front() == '-') {
                return "missing value (\"" + value + "\" is an option)";
            }
            return "";
        },
        "", "not an option");
}

void add_text_option(CLI::App& app, const std::string& names, std::optional<std::string>& target,
                     const std::string& value_name, const std::string& help)
{
    app.add_option(names, target, help)
        ->type_name(value_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(not_an_option());
}

struct Requests {
    bool help = false;
    bool version = false;
};

// Help and version as plain flags, acted on only after the whole line parsed: the parser's own
// ones end the parse before it looks at the rest, so "--version --bogus" would print the version.
void declare_requests(CLI::App& app, Requests& requests)
{
    app.set_help_flag();
    app.add_flag("-h,--help", requests.help, "Print this help message and exit");
    app.add_flag("-V,--version", requests.version, "Display program version information and exit");
}

// Options, value names and help texts are part of the product's interface.
void declare_options(CLI::App& app, Args& args)
{
    add_flag(app, "-d,--debug", args.debug, "Enable debug output");
    add_flag(app, "--once", args.once, "Just run a single pass on the input");
    add_text_option(app, "-c,--cfgfile", args.cfgfile, "CFGFILE", "Use a non-standard config file");
    add_text_option(app, "-b,--bind", args.bind, "BIND", "Custom ip:port to bind to");
    add_flag(app, "--dumpconfig", args.dumpconfig, "Dump the config and exit");
}

std::string program_name_of(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv.front().empty())
        return "quillmarsh";
    return std::filesystem::path(argv.front()).filename().string();
}

CommandLineExit usage_error(const CLI::App& app, const CLI::Formatter& formatter, const std::string& message)
{
    const auto usage = formatter.make_usage(&app, app.get_name());
    return {exit_usage_error, "", "error: " + message + "\n\n" + usage + "\nFor more information, try --help\n"};
}

}  // namespace

CommandLineOutcome parse_command_line(const std::vector<std::string>& argv)
{
    Args args;
    CLI::App app{"", "quillmarsh"};
    const auto formatter = std::make_shared<ProgramNameFormatter>(program_name_of(argv));
    app.formatter(formatter);
    Requests requests;
    declare_requests(app, requests);
    declare_options(app, args);

    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (!is_valid_utf8(argv[i]))
            return usage_error(app, *formatter, "invalid UTF-8 was detected in argument " + std::to_string(i));
    }
    // CLI11 takes the arguments after the program path, last first.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    if (!reversed.empty())
        reversed.pop_back();
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return usage_error(app, *formatter, error.what());
    }
    if (requests.version) {
        return CommandLineExit{exit_ok, "quillmarsh 0.9.0\n", ""};
    }
    if (requests.help) {
        return CommandLineExit{exit_ok, app.help(), ""};
    }
    return args;
}

}  // namespace quillmarsh::util
