// `tarvosk validate` as the built binary: the OK and ERR lines and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `tarvosk validate args...` in the fixture directory, so that the paths
// typed stay short; the output is captured under the test's temporary directory.
Outcome validate(const std::vector<std::string>& args) {
    const fs::path out_path = fs::path(testing::TempDir()) / "tarvosk_validate_stdout";
    const fs::path err_path = fs::path(testing::TempDir()) / "tarvosk_validate_stderr";
    const fs::path cwd = fs::path(TARVOSK_FIXTURES) / "validate";
    std::vector<std::string> argv_s{TARVOSK_BIN, "validate"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s{"PATH=/usr/bin:/bin", "TARVOSK_LOG_STYLE=never"};
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) _exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Outcome r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(CliValidate, OkAndErrLines) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const std::vector<Case> cases = {
        // The field file named in the configuration does not exist: validate never opens it.
        {{"pencil.json"}, "OK  pencil.json\n", "", 0},
        {{"no_steps.json"}, "", "ERR no_steps.json: Failed to parse config: \"no_steps.json\"\n", 1},
        {{"absent.json"}, "", "ERR absent.json: Failed to open config: \"absent.json\"\n", 1},
        {{"absent.toml"}, "", "ERR absent.toml: Failed to read deck: \"absent.toml\"\n", 1},
        {{"pencil.json", "--set", "source.energy_MeV=20"},
         "",
         "ERR pencil.json: --set overrides are only supported for TOML input decks.\n"
         "Tip: convert with `tarvosk init ... -o deck.toml`.\n",
         1},
    };
    const auto before = listing(fs::path(TARVOSK_FIXTURES) / "validate");
    for (const auto& c : cases) {
        const Outcome r = validate(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, c.status) << c.args[0];
    }
    EXPECT_EQ(listing(fs::path(TARVOSK_FIXTURES) / "validate"), before);  // nothing written
}
