// `tarvosk init` run as the built program: exact output bytes and files, the
// field file written beside the deck, and files that are already there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "loaders/config/deck_templates.hpp"
#include "loaders/field/field_data.hpp"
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
    for (const char* preset : {"blank", "kink-strong"}) {
        const std::vector<std::string> args = std::string_view(preset) == "blank"
                                                  ? std::vector<std::string>{"init"}
                                                  : std::vector<std::string>{"init", preset};
        const auto run = run_tarvosk(args, dir_);
        EXPECT_EQ(run.status, 0) << preset;
        EXPECT_EQ(run.out, *deck_template(preset)) << preset;
        EXPECT_EQ(run.err, "") << preset;
    }
    EXPECT_TRUE(fs::is_empty(dir_));  // printing writes no file
}

// Written from a directory outside the repository, into a subdirectory: the deck
// and its field file land side by side, and the deck runs from anywhere.
TEST_F(CliInit, WritesTheDeckAndItsFieldBesideIt) {
    fs::create_directories(dir_ / "decks");
    const auto run = run_tarvosk({"init", "zpinch", "-o", "decks/deck.toml"}, dir_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Wrote preset 'zpinch' to decks/deck.toml\n"
              "Wrote field file decks/zpinch.bfld (model zpinch, 82 × 72 × 92 samples)\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file_bytes(dir_ / "decks" / "deck.toml"), *deck_template("zpinch"));
    auto field = tarvosk::loaders::field::FieldData::load(dir_ / "decks" / "zpinch.bfld");
    ASSERT_TRUE(field) << field.error().report();
    EXPECT_GT(field->b_magnitude_range().second, 10.0f);  // the 200 kA pinch: about 20 T at its edge

    const auto check = run_tarvosk({"validate", (dir_ / "decks" / "deck.toml").string()}, fs::path("/"));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(check.out.starts_with("OK  ")) << check.out;
}

TEST_F(CliInit, KeepsFilesThatAreThereUnlessForced) {
    const std::string edited = "name = \"mine\"\n";
    { std::ofstream(dir_ / "deck.toml") << edited; }
    // An existing deck is refused whole: no field file appears either.
    auto run = run_tarvosk({"init", "blank", "-o", "deck.toml"}, dir_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: Cannot write \"deck.toml\": it exists (--force overwrites it)\n");
    EXPECT_EQ(read_file_bytes(dir_ / "deck.toml"), edited);
    EXPECT_FALSE(fs::exists(dir_ / "my_field.bfld"));

    // A field file of the user's own beside a new deck is kept.
    { std::ofstream(dir_ / "my_field.bfld") << "my own field"; }
    run = run_tarvosk({"init", "blank", "-o", "other.toml"}, dir_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Wrote preset 'blank' to other.toml\n"
              "Kept the field file my_field.bfld that is already there (--force rewrites it)\n");
    EXPECT_EQ(read_file_bytes(dir_ / "my_field.bfld"), "my own field");

    // --force replaces both.
    run = run_tarvosk({"init", "blank", "-o", "deck.toml", "--force"}, dir_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Wrote preset 'blank' to deck.toml\n"
              "Wrote field file my_field.bfld (model slab, 82 × 72 × 92 samples)\n");
    EXPECT_EQ(read_file_bytes(dir_ / "deck.toml"), *deck_template("blank"));
    EXPECT_TRUE(tarvosk::loaders::field::FieldData::load(dir_ / "my_field.bfld"));

    // A dangling link at the target is something there too.
    fs::create_symlink(dir_ / "nowhere.toml", dir_ / "link.toml");
    run = run_tarvosk({"init", "zpinch", "-o", "link.toml"}, dir_);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.toml"));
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
        // A directory as the target: named, and nothing written into it or beside it.
        {{"init", "zpinch", "-o", dir_.string()},
         "Error: Cannot write \"" + dir_.string() + "\"\n\nCaused by:\n    Is a directory (os error 21)\n"},
        {{"init", "zpinch", "-o", dir_.string(), "--force"},
         "Error: Cannot write \"" + dir_.string() + "\"\n\nCaused by:\n    Is a directory (os error 21)\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_tarvosk(c.args);
        EXPECT_EQ(run.status, 1) << c.args[1];
        EXPECT_EQ(run.out, "") << c.args[1];
        EXPECT_EQ(run.err, c.err) << c.args[1];
    }
    EXPECT_TRUE(fs::is_empty(dir_));
}
