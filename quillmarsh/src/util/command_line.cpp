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

void add_text_option(CLI::App& app, const std::string& names, std::optional<std::string>& target,
                     const std::string& value_name, const std::string& help)
{
    app.add_option(names, target, help)->type_name(value_name)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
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
    app.set_version_flag("-V,--version", "quillmarsh 0.9.0");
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
    } catch (const CLI::CallForHelp&) {
        return CommandLineExit{exit_ok, app.help(), ""};
    } catch (const CLI::CallForVersion& version) {
        return CommandLineExit{exit_ok, std::string(version.what()) + "\n", ""};
    } catch (const CLI::ParseError& error) {
        return usage_error(app, *formatter, error.what());
    }
    return args;
}

}  // namespace quillmarsh::util
