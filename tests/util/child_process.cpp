/*
 * Runs a program with its standard output and error sent to two files in a temporary directory,
 * waits for it to end, and reads the files back into the result. Files rather than pipes let the
 * child print any amount before the parent reads, since a pipe that nobody drains would block it.
 */
#include "child_process.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

extern char** environ;

namespace qm_util_test {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pointers borrow the strings' storage, so `words` must outlive them and stay unchanged. The
// closing null ends the list, as argv and envp require.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env) {
    qm_test::TempDir dir;
    const auto out_path = (dir.path() / "out").string();
    const auto err_path = (dir.path() / "err").string();

    std::vector<std::string> env_words;
    // An inherited variable that `extra_env` also names is left out here and added below, so the
    // two sources never give one name twice: with {X, 2}, an inherited X=1 is dropped and X=2
    // appended.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string word(*entry);
        if (!extra_env.contains(word.substr(0, word.find('=')))) env_words.push_back(word);
    }
    for (const auto& [name, value] : extra_env) env_words.push_back(name + "=" + value);
    auto args = argv;
    auto arg_pointers = pointers_to(args);
    auto env_pointers = pointers_to(env_words);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv.front());

    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path), read_file(err_path)};
}

}  // namespace qm_util_test
