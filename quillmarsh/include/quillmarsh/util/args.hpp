#pragma once
// The command line of the product's programs and its process-wide parsed copy ARGS.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmarsh::util {

struct Args {
    bool debug = false;
    bool once = false;
    std::optional<std::string> cfgfile;
    std::optional<std::string> bind;
    bool dumpconfig = false;
    friend bool operator==(const Args&, const Args&) = default;
};

// What the parser decided when the command line does not yield an Args: the text to print on
// standard output or standard error, and the status the process ends with.
struct CommandLineExit {
    int status = 0;
    std::string out;
    std::string err;
};

using CommandLineOutcome = std::variant<Args, CommandLineExit>;

// Parses a whole command line; argv[0] is the program path. Never exits and never prints.
CommandLineOutcome parse_command_line(const std::vector<std::string>& argv);

// Stores a copy of the process's arguments for the first read of ARGS; parses nothing.
// Without it, the first read takes the arguments from /proc/self/cmdline.
void set_command_line(int argc, char** argv);
void set_command_line(std::vector<std::string> argv);

// ARGS, built on first use under a once-only guard. When the command line asks for help or the
// version, or does not parse, the first read prints that and ends the process (status 0 or 2)
// without running destructors, whichever thread it runs on.
const Args& args();

// Reads as the process-wide record: ARGS->cfgfile, *ARGS.
struct ProcessArgs {
    const Args& get() const { return args(); }
    const Args& operator*() const { return args(); }
    const Args* operator->() const { return &args(); }
};
inline constexpr ProcessArgs ARGS{};

}  // namespace quillmarsh::util
