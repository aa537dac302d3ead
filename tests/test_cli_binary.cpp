// The built tarvosk binary: exact standard output, standard error and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/build_info.hpp"
#include "overrides/overrides.hpp"
#include "support/files.hpp"
#include "support/run_binary.hpp"

namespace fs = std::filesystem;

namespace {

// status stays -1 when the child did not exit normally, for example when a signal killed it.
struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch working directory for one run, and a place for its captured output.
struct Sandbox {
    // Holds the stdout and stderr capture files outside cwd, so captures never make the working
    // directory non-empty.
    fs::path root;
    // The child's working directory. It starts empty, and cwd_untouched checks that a run wrote
    // nothing there.
    fs::path cwd;

    explicit Sandbox(const std::string& name) {
        root = tarvosk::testing::fresh_dir("cli_" + name);
        cwd = root / "cwd";
        fs::create_directories(cwd);
    }
    bool cwd_untouched() const { return fs::is_empty(cwd); }

    // Runs tarvosk with `args` in `cwd`, with only PATH and `env` in the environment.
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
        // Each run truncates and rewrites the same two capture files, so they are read right after
        // the child ends.
        const fs::path out_path = root / "stdout";
        const fs::path err_path = root / "stderr";
        // The binary path is argv[0] and is also the path handed to execve.
        std::vector<std::string> argv_s{TARVOSK_BIN};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        // The child's environment is only this list plus env, so variables of the test process,
        // such as DISPLAY or TARVOSK_LOG, cannot change the output.
        std::vector<std::string> env_s{"PATH=/usr/bin:/bin", "TARVOSK_LOG_STYLE=never"};
        env_s.insert(env_s.end(), env.begin(), env.end());
        // The char pointers point into argv_s and env_s, which outlive the exec. Both arrays end
        // with the null that execve expects.
        std::vector<char*> argv, envp;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // In the child, standard output and standard error are redirected to the capture files
            // before the directory change. Any failed step ends the child with 127 through _exit,
            // which skips the parent's atexit handlers and stdio buffers.
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
                _exit(127);
            }
            ::execve(argv[0], argv.data(), envp.data());
            // Reached only when execve fails, so a status of 127 means the binary never ran.
            _exit(127);
        }
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        Outcome r;
        // Only a normal exit gives a status. A signal leaves -1.
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }
};

// Console log lines with the time stamp replaced by "T".
std::string without_stamps(const std::string& text) {
    // Matches the UTC stamp that follows "[" in a console log line and replaces it with "T",
    // keeping the level and target: "[T INFO  tarvosk] ...".
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    return std::regex_replace(text, stamp, "[T ");
}

// The list itself is checked byte for byte in test_overrides.
const std::string kKeyList(tarvosk::overrides::supported_keys_text());

}  // namespace

// Cases that end before any work is done. Each one is checked byte for byte on both streams and on
// the status, and the working directory must stay empty after every one.
TEST(CliBinary, DirectExits) {
    // The full help text is kept as a fixture file, so any change to it shows up in this
    // comparison.
    const std::string help = read_file(fs::path(TARVOSK_FIXTURES) / "cli" / "help.txt");
    const std::string init_help =
        "tarvosk init [preset] [-o output.toml] [--force]\n"
        "  Presets: blank (default), zpinch, kink-strong\n"
        "  -o writes the deck and the field file it names beside it;\n"
        "  --force replaces files that are already there\n";
    // run and validate report this same message. run prefixes it with "Error: " and validate with
    // "ERR ".
    const std::string set_format =
        "--set requires key=value format (e.g. source.energy_MeV=14.7), got: \"source.energy_MeV\"";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    // In the UTF-8 case the bad argument is number 2, because the command word run is number 1
    // after the program name.
    const std::vector<Case> cases = {
        {{"--help"}, help, "", 0},
        {{"-h"}, help, "", 0},
        {{"deck.toml", "--batch", "-h"}, help, "", 0},
        {{"run", "deck.toml", "--set"}, "", "Error: --set requires a key=value argument\n", 1},
        {{"run", "deck.toml", "--set", "bogus=1"},
         "",
         "Error: Unknown --set key: \"bogus\"\nSupported keys:\n" + kKeyList + "\n",
         1},
        {{"run", "deck.toml", "--set", "source.energy_MeV"}, "", "Error: " + set_format + "\n", 1},
        {{"init", "-h"}, init_help, "", 0},
        {{"init", "zpinch", "-o", "x.toml", "--help"}, init_help, "", 0},
        {{"validate", "deck.toml", "--set", "source.energy_MeV"}, "", "ERR " + set_format + "\n", 1},
        {{"validate"}, "", "Error: Usage: tarvosk validate <deck.toml> [--set key=value ...]\n", 1},
        {{"explain", "deck.toml", "--set", "Source.energy_MeV=1"},
         "",
         "Error: Unknown --set key: \"Source.energy_MeV\"\nSupported keys:\n" + kKeyList + "\n",
         1},
        {{"explain"},
         "",
         "Error: Usage: tarvosk explain <deck.toml> [-o run_dir] [--set key=value ...]\n",
         1},
        {{"run", "caf\xE9.toml"}, "", "Error: Argument 2 is not valid UTF-8: \"caf\xEF\xBF\xBD.toml\"\n", 1},
        // Nothing to run: usage errors before any run directory or output exists.
        {{"run"},
         "",
         "Error: Usage: tarvosk run <deck.toml> [-o dir] [--set key=value ...] [--resume] [--overwrite]\n",
         1},
        {{"run", "-o", "out", "--overwrite"},
         "",
         "Error: Usage: tarvosk run <deck.toml> [-o dir] [--set key=value ...] [--resume] [--overwrite]\n",
         1},
        {{"demo", "nonexistent", "--batch", "-o", "d"},
         "",
         "Error: Unknown preset: \"nonexistent\". Use: zpinch, sausage-weak, sausage-strong, kink-weak, "
         "kink-strong, mixed\n",
         1},
        {{"--batch", "-o", "d"},
         "",
         "Error: Usage: tarvosk <config> --batch [-o dir]: a batch run needs a configuration\n",
         1},
        {{"--version"}, tarvosk::version_line() + "\n", "", 0},
    };
    // One sandbox serves every case, so checking cwd_untouched after each run pins any stray write
    // to the case that made it.
    const Sandbox box("direct");
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        const Outcome r = box.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(box.cwd_untouched());
    }
}

// Paths whose work is not in this build yet: the mode lines, then a clear error.
TEST(CliBinary, ModeLinesAndNoDisplay) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string err;
    };
    // The batch forms need the Vulkan driver: tests/gpu/test_run_end_to_end.cpp.
#if TARVOSK_HAVE_VIEWER
    // Without --batch the viewer needs a window, and the sandbox has no DISPLAY.
    const std::string failed =
        "[T ERROR tarvosk] Failed to create window: X11: The DISPLAY environment variable is missing\n";
    // Viewer builds log that a window is being created and then the failure. The sandbox
    // environment has no DISPLAY.
    const std::string no_window = "[T INFO  tarvosk] Creating window...\n" + failed;
    const std::string gui = no_window;
    const std::string demo = no_window;
    // With TARVOSK_LOG=warn only the error line is left.
    const std::string quiet_gui = failed;
#else
    // Without a viewer the same error line follows the log lines for gui, demo and a configuration
    // path alike.
    const std::string no_window =
        "Error: this build has no viewer (it was built without Vulkan or the window library): `tarvosk run <deck.toml>` runs a "
        "deck headless\n";
    const std::string gui = no_window;
    const std::string demo = no_window;
    const std::string quiet_gui = no_window;
#endif
    // The demo case warns about the unknown preset before the mode line and then tries to open an
    // empty window. The "./deck" case is taken as a configuration because it contains "/" or ".".
    const std::vector<Case> cases = {
        {{"gui", "-o", "-x", "deck.toml"}, {}, "[T INFO  tarvosk] Tarvosk — GUI mode\n" + gui},
        // A configuration path (it holds "/" or ".") for the window.
        {{"./deck"}, {"TARVOSK_LOG=tarvosk=debug"}, "[T INFO  tarvosk] Tarvosk starting...\n" + no_window},
        {{"demo", "nope", "-o", "d"},
         {},
         "[T WARN  tarvosk] Unknown demo preset: nope. Use: zpinch, kink-strong, etc.\n"
         "[T INFO  tarvosk] Tarvosk — demo mode\n" +
             demo},
        // The log filter applies: with "warn" the info lines are gone.
        {{"gui"}, {"TARVOSK_LOG=warn"}, quiet_gui},
    };
    const Sandbox box("modes");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Outcome r = box.run(c.args, c.env);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(without_stamps(r.err), c.err);
        EXPECT_EQ(r.status, 1);
    }
}

// Every command answers --help (and -h) with its usage on standard output and
// status 0, before any logger, window or file; `help` and `version` are commands.
TEST(CliBinary, EveryCommandAnswersHelp) {
    // Each case checks that the status is 0, that standard output starts with the usage line, that
    // standard error is empty, and that the working directory is untouched. Only the start of
    // standard output is compared, so commands whose help is checked elsewhere need just their
    // first words here.
    const std::string help = read_file(fs::path(TARVOSK_FIXTURES) / "cli" / "help.txt");
    const struct {
        std::vector<std::string> args;
        std::string out_start;
    } cases[] = {
        {{"run", "--help"}, "Usage: tarvosk run <deck.toml> [options]\n"},
        {{"run", "deck.toml", "--hitz", "-h"}, "Usage: tarvosk run <deck.toml> [options]\n"},
        {{"explain", "--help"}, "Usage: tarvosk explain <deck.toml> [options]\n"},
        {{"validate", "-h"}, "Usage: tarvosk validate <deck.toml> [options]\n"},
        {{"inspect", "--help"}, "Usage: tarvosk inspect <run_dir|sweep_dir>\n"},
        {{"gui", "--help"}, "Usage: tarvosk gui [deck.toml] [options]\n"},
        {{"gui", "deck.toml", "-h"}, "Usage: tarvosk gui [deck.toml] [options]\n"},
        {{"demo", "--help"}, "Usage: tarvosk demo [preset] [options]\n"},
        {{"demo", "zpinch", "--batch", "--help"}, "Usage: tarvosk demo [preset] [options]\n"},
        {{"init", "--help"}, "tarvosk init [preset] [-o output.toml] [--force]\n"},
        {{"render", "--help"}, "tarvosk render"},
        {{"sweep", "--help"}, "tarvosk sweep"},
        {{"analyze", "--help"}, "tarvosk analyze"},
        {{"merge", "--help"}, "tarvosk merge"},
        {{"field", "--help"}, "tarvosk field"},
        {{"material", "--help"}, "tarvosk material"},
        {{"stack", "--help"}, "tarvosk stack"},
        {{"invert", "--help"}, "tarvosk invert"},
        {{"help"}, help},
        {{"help", "--help"}, help},
        {{"version", "-h"}, tarvosk::version_line() + "\n"},
        {{"help", "validate"}, "Usage: tarvosk validate <deck.toml> [options]\n"},
        {{"help", "sweep"}, "tarvosk sweep"},
        {{"help", "invert"}, "tarvosk invert"},
        {{"version"}, tarvosk::version_line() + "\n"},
    };
    const Sandbox box("help");
    for (const auto& c : cases) {
        // The trace shows the command and its first argument.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const Outcome r = box.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(box.cwd_untouched());
    }
}

// A mistyped command is an error naming the commands, never a configuration
// for the window; a mistyped option of any command is an error naming the valid
// ones.
TEST(CliBinary, UnknownCommandsAndOptionsAreRefused) {
    // Every unknown command error ends with this list and the rule that separates a configuration
    // path from a command.
    const std::string commands =
        "Commands: run, gui, demo, init, explain, validate, render, sweep, inspect, analyze, merge, field, "
        "material, stack, invert, help, version\nA configuration path for the window holds \"/\" or \".\" (deck.toml, ./deck).\n";
    // Suggestions come only for names close to a valid one: valdate, rnu, --rwa and --stric get
    // one, while xyzzy and --raw on inspect do not.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"valdate", "deck.toml"},
         "Error: unknown command \"valdate\": did you mean `validate`?\n" + commands},
        {{"xyzzy"}, "Error: unknown command \"xyzzy\"\n" + commands},
        {{"help", "rnu"}, "Error: unknown command \"rnu\": did you mean `run`?\n" + commands},
        {{"inspect", "--raw", "dir"},
         "Error: unknown option \"--raw\" for `tarvosk inspect`\nValid options: -h, --help\n"},
        {{"analyze", "dir", "--rwa"},
         "Error: unknown option \"--rwa\" for `tarvosk analyze`: did you mean `--raw`?\n"
         "Valid options: --raw, --lineout, --width, --axis, --quantity, --axes, -o, --out, -h, --help\n"},
        {{"explain", "deck.toml", "--stric"},
         "Error: unknown option \"--stric\" for `tarvosk explain`: did you mean `--strict`?\n"
         "Valid options: -o, --output, --set, --strict, -h, --help\n"},
    };
    const Sandbox box("unknown");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Outcome r = box.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(box.cwd_untouched());
    }
}

// Hostile files and places: a FIFO, a device or a directory where a file is
// read is refused at once, naming the path (a hang shows as status 124 from
// timeout); --overwrite never empties the working directory.
TEST(CliBinary, HostileFilesAreRefusedAtOnce) {
    // Places a FIFO, a link to /dev/zero, a FIFO named metadata.json inside a run directory, and a
    // directory named like a deck where commands expect regular files.
    Sandbox box("hostile_files");
    const fs::path d = box.cwd;
    ASSERT_EQ(::mkfifo((d / "fifo.toml").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((d / "hits.csv").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", d / "zero.toml");
    fs::create_directories(d / "run" / "counts");
    ASSERT_EQ(::mkfifo((d / "run" / "metadata.json").c_str(), 0600), 0);
    fs::create_directories(d / "deck_dir.toml");
    // A regular deck naming a field file that is not there. It also serves as a readable hits file
    // for the meta JSON case.
    std::ofstream(d / "deck.toml") << "[field]\npath = \"f.bfld\"\n";

    const struct {
        std::vector<std::string> args;
        std::string err_start;
        std::string cause;
    } cases[] = {
        {{"explain", "fifo.toml"},
         "Error: Failed to read deck: \"fifo.toml\"",
         "not a regular file (a FIFO)"},
        {{"explain", "zero.toml"},
         "Error: Failed to read deck: \"zero.toml\"",
         "not a regular file (a character device)"},
        {{"explain", "deck_dir.toml"},
         "Error: Failed to read deck: \"deck_dir.toml\"",
         "not a regular file (a directory)"},
        {{"render", "--hits", "hits.csv", "--detector-width-mm", "10", "--detector-height-mm", "10"},
         "Error: Cannot open hits CSV: \"hits.csv\"",
         "not a regular file (a FIFO)"},
        {{"render", "--hits", "deck.toml", "--meta", "/dev/zero"},
         "Error: Failed to read meta JSON: \"/dev/zero\"",
         "not a regular file (a character device)"},
        {{"inspect", "run"}, "Error: Cannot read \"run/metadata.json\"", "not a regular file (a FIFO)"},
        {{"analyze", "run"}, "Error: Cannot read \"run/metadata.json\"", "not a regular file (a FIFO)"},
        {{"run", "deck.toml", "-o", ".", "--overwrite"},
         "Error: Refusing to overwrite \".\": it is the working directory or one of its parents",
         ""},
    };
    for (const auto& c : cases) {
        // Each run is wrapped in timeout with a 20 second limit, so a blocking read of a FIFO ends
        // with status 124 instead of hanging the test.
        std::vector<std::string> args{"20", TARVOSK_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = tarvosk::testing::run_program("/usr/bin/timeout", args, d);
        // Status 1, not 124, shows the path was refused before any read blocked.
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
        EXPECT_TRUE(r.err.find(c.err_start) != std::string::npos) << r.err;
        // The overwrite case has an empty cause, and find on an empty string always matches, so
        // only its message start is checked.
        EXPECT_TRUE(r.err.find(c.cause) != std::string::npos) << r.err;
    }
    // After run --overwrite on ".", the files in the working directory are still there.
    EXPECT_TRUE(fs::exists(d / "deck.toml"));
    EXPECT_TRUE(fs::exists(d / "fifo.toml"));
}
