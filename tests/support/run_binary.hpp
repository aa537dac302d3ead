// Runs the built tarvosk (or any program) and captures its exit status and the
// exact bytes of its standard output and standard error (tests only).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tarvosk::testing {

struct RunOutput {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::string read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `program` with `args` (argv[0] is the program path), optionally in
// another working directory, with standard input from /dev/null.
inline RunOutput run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::optional<std::filesystem::path>& cwd = std::nullopt) {
    namespace fs = std::filesystem;
    static int counter = 0;
    const fs::path base = fs::temp_directory_path() /
                          ("tarvosk_run_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    const std::string out_path = base.string() + ".out";
    const std::string err_path = base.string() + ".err";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    RunOutput result;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        pid_t waited = 0;
        do {
            waited = ::waitpid(pid, &wstatus, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_file_bytes(out_path);
    result.err = read_file_bytes(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
}

// Runs the built tarvosk.
inline RunOutput run_tarvosk(const std::vector<std::string>& args,
                             const std::optional<std::filesystem::path>& cwd = std::nullopt) {
    return run_program(TARVOSK_BIN, args, cwd);
}

// Starts `args[0]` with `args` in `cwd` without waiting for it (for tests that
// signal a running process): standard error, and standard output unless
// `keep_stdout`, go to /dev/null. Returns the pid, or -1 when it cannot start.
inline pid_t spawn_in_background(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                 bool keep_stdout = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (!keep_stdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace tarvosk::testing
