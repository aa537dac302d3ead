// `tarvosk init` run as the built program: exact output bytes and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "loaders/config/deck_templates.hpp"
#include "support/run_binary.hpp"

using namespace tarvosk::testing;
using tarvosk::loaders::config::deck_template;
namespace fs = std::filesystem;

namespace {

class CliInit : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarvosk_cli_init_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

TEST_F(CliInit, PrintsTheTemplate) {
    const auto blank = run_tarvosk({"init"});
    EXPECT_EQ(blank.status, 0);
    EXPECT_EQ(blank.out, *deck_template("blank"));
    EXPECT_EQ(blank.out.size(), 648u);
    EXPECT_EQ(blank.err, "");

    const auto kink = run_tarvosk({"init", "kink-strong"});
    EXPECT_EQ(kink.status, 0);
    EXPECT_EQ(kink.out.size(), 663u);
    EXPECT_EQ(kink.out, *deck_template("kink-strong"));
}

TEST_F(CliInit, WritesTheTemplateToAFile) {
    // An existing longer file is truncated; the path is echoed as typed.
    { std::ofstream(dir_ / "deck.toml") << std::string(2000, 'x'); }
    const auto run = run_tarvosk({"init", "zpinch", "-o", "deck.toml"}, dir_);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Wrote preset 'zpinch' to deck.toml\n");
    EXPECT_EQ(run.err, "");
    const std::string written = read_file_bytes(dir_ / "deck.toml");
    EXPECT_EQ(written.size(), 630u);
    EXPECT_EQ(written, *deck_template("zpinch"));
}

TEST_F(CliInit, Failures) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"init", "Blank"}, "Error: Unknown preset: Blank. Use: blank, zpinch, kink-strong\n"},
        {{"init", ""}, "Error: Unknown preset: . Use: blank, zpinch, kink-strong\n"},
        {{"init", "blank", "-o", (dir_ / "missing" / "deck.toml").string()},
         "Error: Cannot write \"" + (dir_ / "missing" / "deck.toml").string() +
             "\"\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        // A directory as the target: named, and nothing written into it.
        {{"init", "zpinch", "-o", dir_.string()},
         "Error: Cannot write \"" + dir_.string() + "\"\n\nCaused by:\n    Is a directory (os error 21)\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_tarvosk(c.args);
        EXPECT_EQ(run.status, 1) << c.args[1];
        EXPECT_EQ(run.out, "") << c.args[1];
        EXPECT_EQ(run.err, c.err) << c.args[1];
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}
