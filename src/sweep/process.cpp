/*
 * Starts and waits for child processes with posix_spawn and waitpid, never through a shell.
 * spawn_child and run_captured both build a null-terminated argv from the caller's strings and
 * spawn with CleanSignals, so the child begins with an empty signal mask and default handling of
 * SIGINT, SIGTERM, SIGCHLD and SIGPIPE. A pid from spawn_child must be reaped by the caller,
 * either by blocking in wait_child or by checking with poll_child, whereas run_captured spawns,
 * drains both output pipes and reaps within one call. find_in_path searches PATH for an executable
 * regular file.
 */
#include "sweep/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// environ is passed straight to posix_spawn, so every child gets this process's current
// environment.
extern char** environ;

namespace tarvosk::sweep {

namespace {

// The pointers alias the strings inside argv, so argv must outlive the spawn call; the trailing
// nullptr ends the list as posix_spawn requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Spawn attributes that give the child a clean signal state.
struct CleanSignals {
    posix_spawnattr_t attr;
    // Without SETSIGMASK and SETSIGDEF, a child would inherit the caller's blocked signals and any
    // signals set to be ignored, so a parent blocking SIGINT while it waits would pass that
    // blocking on to every point.
    CleanSignals() {
        posix_spawnattr_init(&attr);
        sigset_t empty, defaults;
        sigemptyset(&empty);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGCHLD);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    // Copies are deleted so that the attributes are destroyed exactly once, by the one object that
    // initialised them.
    ~CleanSignals() { posix_spawnattr_destroy(&attr); }
    CleanSignals(const CleanSignals&) = delete;
    CleanSignals& operator=(const CleanSignals&) = delete;
};

// Only a normal exit yields a code (0 to 255); an end by signal, or any other status, yields an
// empty ExitCode.
ExitCode decode(int status) {
    if (WIFEXITED(status)) return ExitCode(WEXITSTATUS(status));
    return ExitCode{};
}

}  // namespace

// Walks the colon-separated entries of PATH in order and returns the first candidate that is a
// regular file this process may execute; an empty entry stands for the current directory. For
// example, PATH=/usr/bin::/bin checks /usr/bin/name, then ./name, then /bin/name.
std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path || name.empty()) return std::nullopt;
    std::string_view dirs(path);
    while (true) {
        const auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        if (dir.empty()) dir = ".";
        const std::filesystem::path candidate = std::filesystem::path(dir) / name;
        struct stat st{};
        // stat follows symlinks, so a link to an executable is accepted, while a directory that
        // has execute permission is still rejected by S_ISREG.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<pid_t> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    auto cargv = c_argv(argv);
    CleanSignals signals;
    std::fflush(nullptr);  // nothing of ours may be written twice by the child
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), nullptr, &signals.attr, cargv.data(), environ);
    // posix_spawn returns its error number instead of setting errno, so rc is converted directly.
    if (rc != 0) return fail(os_error(rc));
    return pid;
}

Result<ExitCode> wait_child(pid_t pid) {
    int status = 0;
    // An interrupted wait is retried; any other failure, such as ECHILD for a pid that is not a
    // child, is returned.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(last_os_error());
    }
    return decode(status);
}

Result<std::optional<ExitCode>> poll_child(pid_t pid) {
    int status = 0;
    pid_t r = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, which gives the empty
    // inner optional below.
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0) {
        if (errno != EINTR) return fail(last_os_error());
    }
    if (r == 0) return std::optional<ExitCode>{};
    return std::optional<ExitCode>(decode(status));
}

Result<Captured> run_captured(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of the child; the dup2 actions below clear the flag only
    // on the copies placed at fds 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(last_os_error());
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const Error e = last_os_error();
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return fail(e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a child that reads input gets end-of-file at once
    // and cannot wait on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    auto cargv = c_argv(argv);
    CleanSignals signals;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &signals.attr, cargv.data(), environ);
    // The parent's write ends are closed on both success and failure; on success this is needed so
    // that reads report end-of-file once the child has closed its copies.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return fail(os_error(rc));
    }

    Captured captured;
    // Both pipes are polled together and read from whichever one is ready, so a child that fills
    // one pipe's buffer is never stuck while the parent waits on the other pipe.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&captured.out, &captured.err};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // A poll failure other than EINTR stops the reading; the loop below closes whatever is
            // still open, and the child is still reaped.
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    // The child is reaped only after both pipes are closed, so its exit status is collected even
    // when reading stopped early.
    auto code = wait_child(pid);
    if (!code) return fail(std::move(code.error()));
    captured.exit_code = *code;
    return captured;
}

}  // namespace tarvosk::sweep
