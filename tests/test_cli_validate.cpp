// `tarvosk validate` as the built binary: the OK and ERR lines and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace fs = std::filesystem;
using tarvosk::testing::run_tarvosk;

namespace {

// Every case runs in the fixture directory, so the paths typed stay short.
const fs::path kDir = fs::path(TARVOSK_FIXTURES) / "validate";

std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kDir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Standard error without the console log records ("[stamp LEVEL target] ...").
std::string without_log(const std::string& err) {
    std::string out;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err[start] != '[') out += err.substr(start, end - start);
        start = end;
    }
    return out;
}

}  // namespace

TEST(CliValidate, OkAndErrLines) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    // Log records (the override lines) may precede the ERR line on standard error.
    // The configurations name a field file that does not exist: validate never opens it.
    const std::vector<Case> cases = {
        {{"pencil.toml"}, "OK  pencil.toml\n", "", 0},
        {{"pencil.json"}, "OK  pencil.json\n", "", 0},
        {{"zero_direction.toml"},
         "",
         "ERR zero_direction.toml: source type \"point\": direction has zero length\n",
         1},
        {{"pencil.toml", "--set", "source.energy_MeV=abc"},
         "",
         "ERR pencil.toml: expected a number for \"source.energy_MeV\", got \"abc\"\n",
         1},
        {{"pencil.toml", "--set", "source.n_particles=4294967296"},
         "",
         "ERR pencil.toml: n_particles exceeds u32 max\n",
         1},
        {{"pencil.toml", "--set", "source.energy_MeV"},
         "",
         "ERR --set requires key=value format (e.g. source.energy_MeV=14.7), got: \"source.energy_MeV\"\n",
         1},
        {{"no_steps.json"}, "", "ERR no_steps.json: Failed to parse config: \"no_steps.json\"\n", 1},
        {{"absent.json"}, "", "ERR absent.json: Failed to open config: \"absent.json\"\n", 1},
        {{"absent.toml"}, "", "ERR absent.toml: Failed to read deck: \"absent.toml\"\n", 1},
        {{"pencil.json", "--set", "source.energy_MeV=20"},
         "",
         "ERR pencil.json: --set overrides are only supported for TOML input decks.\n"
         "Tip: convert with `tarvosk init ... -o deck.toml`.\n",
         1},
    };
    const auto before = listing();
    for (const auto& c : cases) {
        std::vector<std::string> args{"validate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tarvosk(args, kDir);
        const std::string what = c.args.size() > 1 ? c.args[0] + " " + c.args[2] : c.args[0];
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(without_log(r.err), c.err) << what;
        EXPECT_EQ(r.status, c.status) << what;
    }
    EXPECT_EQ(listing(), before);  // nothing written
}

TEST(CliValidate, OverrideLogGoesToStandardError) {
    const auto r = run_tarvosk({"validate", "pencil.toml", "--set", "source.energy_MeV=20"}, kDir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK  pencil.toml\n");
    EXPECT_NE(r.err.find(" INFO  tarvosk::loaders::config]   override applied: source.energy_MeV=20\n"),
              std::string::npos)
        << r.err;
}
