// Child processes of a sweep: starting `run` children with the default signal
// dispositions, running the Slurm client commands with their output captured,
// and finding a program on PATH. No shell is ever involved.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::sweep {

// How a child ended: its exit code, or none when a signal ended it.
using ExitCode = std::optional<int>;

// The first executable `name` in the directories of PATH (none when PATH is unset).
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// Starts `program` with `argv` (argv[0] first), inheriting the standard streams,
// with an empty signal mask and default handling of SIGINT, SIGTERM and SIGCHLD
// whatever the caller has blocked.
Result<pid_t> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& argv);

// Waits for a child started by spawn_child (retrying interrupted waits).
Result<ExitCode> wait_child(pid_t pid);
// The exit of a child that has ended, none while it is still running.
Result<std::optional<ExitCode>> poll_child(pid_t pid);

struct Captured {
    ExitCode exit_code;
    std::string out;
    std::string err;
};

// Runs `program` with `argv` and standard input from /dev/null, collecting
// standard output and error, and waits for it.
Result<Captured> run_captured(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace tarvosk::sweep
