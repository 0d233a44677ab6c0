// ARGS: the command line, parsed once per process on first use.

#include "quillmarsh/util/args.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace quillmarsh::util {
namespace {

struct StoredCommandLine {
    std::mutex mutex;
    std::optional<std::vector<std::string>> argv;
};

StoredCommandLine& stored_command_line()
{
    static StoredCommandLine stored;
    return stored;
}

// The kernel's copy of the arguments: NUL-terminated words.
std::vector<std::string> read_proc_cmdline()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (start < raw.size()) {
        const auto end = raw.find('\0', start);
        const auto stop = end == std::string::npos ? raw.size() : end;
        words.emplace_back(raw, start, stop - start);
        start = stop + 1;
    }
    return words;
}

std::vector<std::string> process_command_line()
{
    auto& stored = stored_command_line();
    std::lock_guard lock(stored.mutex);
    if (stored.argv)
        return *stored.argv;
    return read_proc_cmdline();
}

// Other threads may still be using objects with static storage, so no destructor may run:
// flush what was written and leave at once.
[[noreturn]] void end_process(const CommandLineExit& exit)
{
    std::fputs(exit.out.c_str(), stdout);
    std::fputs(exit.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit.status);
}

Args build_args()
{
    auto outcome = parse_command_line(process_command_line());
    if (auto* exit = std::get_if<CommandLineExit>(&outcome))
        end_process(*exit);
    return std::get<Args>(std::move(outcome));
}

}  // namespace

void set_command_line(int argc, char** argv)
{
    std::vector<std::string> words;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        words.emplace_back(argv[i]);
    set_command_line(std::move(words));
}

void set_command_line(std::vector<std::string> argv)
{
    auto& stored = stored_command_line();
    std::lock_guard lock(stored.mutex);
    stored.argv = std::move(argv);
}

const Args& args()
{
    static std::once_flag once;
    // Never destroyed: worker threads may still read it while the process ends.
    static const Args* parsed = nullptr;
    std::call_once(once, [] { parsed = new Args(build_args()); });
    return *parsed;
}

}  // namespace quillmarsh::util
