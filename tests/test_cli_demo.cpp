// `tarvosk demo` as the built program: the presets are found in the data
// directory beside the executable (the build tree's, or an installed layout's),
// whatever the working directory, and a missing data directory is named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "loaders/field/field_writer.hpp"
#include "support/run_binary.hpp"

namespace fs = std::filesystem;
using namespace tarvosk::testing;

namespace {

class CliDemo : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TARVOSK_DATA_DIR");
        root_ = fs::temp_directory_path() / ("tarvosk_cli_demo_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "work");
    }
    void TearDown() override {
        ::unsetenv("TARVOSK_DATA_DIR");
        fs::remove_all(root_);
    }

    // A copy of the program at <prefix>/bin/tarvosk, as `cmake --install` lays it out.
    fs::path install_program(const fs::path& prefix) {
        fs::create_directories(prefix / "bin");
        fs::copy_file(TARVOSK_BIN, prefix / "bin" / "tarvosk");
        return prefix / "bin" / "tarvosk";
    }

    // A small zpinch preset (1000 protons, a zero field) in `data`.
    static void write_small_preset(const fs::path& data) {
        fs::create_directories(data / "instabilities");
        tarvosk::loaders::field::FieldData f;
        f.version = 1;
        f.nx = f.ny = f.nz = 3;
        f.bounds = {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f};
        f.b_field.assign(f.element_count(), 0.0f);
        ASSERT_TRUE(tarvosk::loaders::field::write_field_file(data / "instabilities" / "zpinch.bfld", f));
        std::ofstream(data / "instabilities" / "zpinch.json") << R"({
  "field_path": "zpinch.bfld",
  "source": {"source_type": "parallel", "n_particles": 1000, "energy_MeV": 14.7, "seed": 1,
             "beam_direction": [1.0, 0.0, 0.0], "beam_radius_mm": 5.0, "source_distance_mm": 30.0},
  "detector": {"center_mm": [50.0, 0.0, 0.0], "width_mm": 20.0, "height_mm": 20.0},
  "dt_ps": 2.0,
  "max_steps": 1000
})";
    }

    fs::path root_;
};

}  // namespace

// From a working directory outside the repository, the build tree's preset runs.
TEST_F(CliDemo, RunsFromAnyDirectory) {
    const fs::path source = TARVOSK_SOURCE_DIR;
    if (!fs::exists(source / "data" / "instabilities" / "zpinch.bfld"))
        GTEST_SKIP() << "demo fields not generated";
    const auto run =
        run_tarvosk({"demo", "z-pinch", "--batch", "--backend", "cpu", "-o", "out"}, root_ / "work");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Loading simulation from: " +
                           (source / "data" / "instabilities" / "zpinch.json").string()),
              std::string::npos)
        << run.err;
    bool png = false;
    for (const auto& e : fs::directory_iterator(root_ / "work" / "out"))
        png = png || e.path().extension() == ".png";
    EXPECT_TRUE(png);
}

// An installed program finds share/tarvosk/data beside its bin directory, and
// TARVOSK_DATA_DIR, when set, is the only place it looks.
TEST_F(CliDemo, InstalledLayoutAndTheDataDirectoryVariable) {
    const fs::path exe = install_program(root_ / "prefix");
    write_small_preset(root_ / "prefix" / "share" / "tarvosk" / "data");
    auto run = run_program(exe.string(), {"demo", "zpinch", "--batch", "--backend", "cpu", "-o", "out"},
                           root_ / "work");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(
        run.err.find(
            "Loading simulation from: " +
            (root_ / "prefix" / "share" / "tarvosk" / "data" / "instabilities" / "zpinch.json").string()),
        std::string::npos)
        << run.err;

    write_small_preset(root_ / "mine");
    ::setenv("TARVOSK_DATA_DIR", (root_ / "mine").c_str(), 1);
    run = run_program(exe.string(), {"demo", "zpinch", "--batch", "--backend", "cpu", "-o", "out2"},
                      root_ / "work");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Loading simulation from: " +
                           (root_ / "mine" / "instabilities" / "zpinch.json").string()),
              std::string::npos)
        << run.err;

    ::setenv("TARVOSK_DATA_DIR", (root_ / "none").c_str(), 1);
    run = run_program(exe.string(), {"demo", "zpinch", "--batch", "-o", "out3"}, root_ / "work");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: Cannot find the data file \"instabilities/zpinch.json\"; looked in: \"" +
                           (root_ / "none").string() +
                           "\" (set TARVOSK_DATA_DIR to the directory that holds it)\n");
    EXPECT_FALSE(fs::exists(root_ / "work" / "out3"));
}

// Without a data directory the error names every place it looked, and nothing runs.
TEST_F(CliDemo, MissingDataDirectoryIsNamed) {
    const fs::path exe = install_program(root_ / "a" / "b" / "c");
    const auto run = run_program(exe.string(), {"demo", "kink-weak", "--batch", "-o", "out"}, root_ / "work");
    EXPECT_EQ(run.status, 1);
    const std::string installed = (root_ / "a" / "b" / "c" / "share" / "tarvosk" / "data").string();
    EXPECT_TRUE(run.err.starts_with(
        "Error: Cannot find the data file \"instabilities/kink_weak.json\"; looked in: \"" + installed +
        "\", \""))
        << run.err;
    EXPECT_TRUE(run.err.ends_with("\" (set TARVOSK_DATA_DIR to the directory that holds it)\n")) << run.err;
    EXPECT_FALSE(fs::exists(root_ / "work" / "out"));
}
