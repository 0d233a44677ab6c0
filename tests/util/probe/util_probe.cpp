// A child process for the tests of ARGS and CONFIG, whose once-per-process behaviour and ways of
// ending the process can only be seen from outside. The command line under test is this program's
// own; QM_PROBE_MODE picks what it does with it.

#include "quillmarsh/util/args.hpp"
#include "quillmarsh/util/main_config.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillmarsh::util::ARGS;

std::string env_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

void print_args()
{
    const auto& args = *ARGS;
    std::cout << "debug=" << args.debug << " once=" << args.once << " cfgfile=" << args.cfgfile.value_or("<none>")
              << " bind=" << args.bind.value_or("<none>") << " dumpconfig=" << args.dumpconfig << std::endl;
}

// Several threads read ARGS at once; whichever runs the parse may end the process.
void read_args_from_threads()
{
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([] { (void)ARGS.get(); });
    readers.clear();
    print_args();
}

void print_main_config()
{
    try {
        const auto record = quillmarsh::util::MainConfig::make();
        std::cout << "api=" << (record.api ? std::string(record.api->upstream_url.href()) : "<none>") << std::endl;
    } catch (const quillmarsh::util::ConfigError& error) {
        std::cout << "error=" << error.what() << std::endl;
    }
}

// Builds MainConfig, replaces the configuration file with QM_PROBE_REPLACEMENT, builds again.
void build_config_twice()
{
    print_main_config();
    const auto replacement = env_or("QM_PROBE_REPLACEMENT", "");
    if (!replacement.empty() && ARGS->cfgfile)
        std::filesystem::copy_file(replacement, *ARGS->cfgfile, std::filesystem::copy_options::overwrite_existing);
    print_main_config();
}

}  // namespace

int main(int argc, char** argv)
{
    if (env_or("QM_PROBE_ARGS_FROM", "main") == "main")
        quillmarsh::util::set_command_line(argc, argv);
    const auto mode = env_or("QM_PROBE_MODE", "args");
    if (mode == "threads")
        read_args_from_threads();
    else if (mode == "config")
        build_config_twice();
    else
        print_args();
    return 0;
}
