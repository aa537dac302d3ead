// One record for every way of running a deck: a batch run (`tarvosk run`) and a
// run started from the viewer's panel (its RunSession driven without a window)
// write the same run directory — metadata.json but for the times and the command
// line, the attributes of radiograph.h5, the same files — on the CPU engine and
// on the Vulkan engine. A panel run of a deck without a seed records the seed it
// drew, in metadata.json and in radiograph.h5 alike.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"
#include "engine/create.hpp"
#include "run_dir/logger.hpp"
#include "run_dir/metadata.hpp"
#include "setup/engine_choice.hpp"
#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "viewer/session.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;

namespace {

// A small deck over the demo z-pinch field; `seed` is its seed line (or none).
fs::path write_deck(const fs::path& dir, const std::string& seed) {
    const fs::path path = dir / "shot.toml";
    tarvosk::testing::write_file_bytes(
        path, "name = \"shot\"\n[field]\npath = \"" + std::string(TARVOSK_SOURCE_DIR) +
                  "/data/instabilities/zpinch.bfld\"\n"
                  "[source]\ntype = \"parallel\"\ndirection = [1.0, 0.0, 0.0]\nbeam_radius_mm = 25.0\n"
                  "source_distance_mm = 80.0\nenergy_MeV = 14.7\nn_particles = 3000\n" +
                  seed +
                  "[detector]\ncenter_mm = [150.0, 0.0, 0.0]\nwidth_mm = 80.0\nheight_mm = 40.0\n"
                  "[numerics]\ndt_ps = 2.0\nmax_steps = 5000\n[output]\nwrite_hits = true\n");
    return path;
}

// Every file under `root`, as relative paths.
std::vector<std::string> file_list(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// metadata.json without what differs from one run to the next by nature: the
// times, the command line and the run time.
std::string comparable_metadata(const fs::path& root) {
    auto m = run_dir::RunMetadata::read(root / "metadata.json");
    EXPECT_TRUE(m.has_value()) << m.error().report();
    if (!m) return {};
    m->run.started_at.clear();
    m->run.completed_at.reset();
    m->run.argv.clear();
    m->performance.reset();
    if (m->numerics) m->numerics->steps_per_second.reset();  // a timing, like the performance record
    return json::to_pretty(m->to_json());
}

// The root attributes of an HDF5 file, as text.
std::map<std::string, std::string> h5_attributes(const fs::path& path) {
    std::map<std::string, std::string> out;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    EXPECT_GE(file, 0) << path;
    if (file < 0) return out;
    auto visit = [](hid_t location, const char* name, const H5A_info_t*, void* data) -> herr_t {
        auto& attributes = *static_cast<std::map<std::string, std::string>*>(data);
        const hid_t attr = H5Aopen(location, name, H5P_DEFAULT);
        const hid_t type = H5Aget_type(attr);
        const hid_t space = H5Aget_space(attr);
        const hssize_t n = H5Sget_simple_extent_npoints(space);
        std::string text;
        if (H5Tget_class(type) == H5T_STRING) {
            char* value = nullptr;
            const hid_t mem = H5Tget_native_type(type, H5T_DIR_ASCEND);
            H5Aread(attr, mem, &value);
            text = value ? value : "";
            H5free_memory(value);
            H5Tclose(mem);
        } else if (H5Tget_class(type) == H5T_FLOAT) {
            std::vector<double> values(static_cast<std::size_t>(n));
            H5Aread(attr, H5T_NATIVE_DOUBLE, values.data());
            for (double v : values) text += std::to_string(v) + " ";
        } else if (H5Tget_sign(type) == H5T_SGN_NONE) {
            std::vector<unsigned long long> values(static_cast<std::size_t>(n));
            H5Aread(attr, H5T_NATIVE_ULLONG, values.data());
            for (unsigned long long v : values) text += std::to_string(v) + " ";
        } else {
            std::vector<long long> values(static_cast<std::size_t>(n));
            H5Aread(attr, H5T_NATIVE_LLONG, values.data());
            for (long long v : values) text += std::to_string(v) + " ";
        }
        attributes[name] = text;
        H5Sclose(space);
        H5Tclose(type);
        H5Aclose(attr);
        return 0;
    };
    H5Aiterate2(file, H5_INDEX_NAME, H5_ITER_INC, nullptr, visit, &out);
    H5Fclose(file);
    return out;
}

// A panel run of `deck` into `out`, as the viewer makes one, stepped without a
// window (the batch loop's steps, then the viewer's per-frame check).
void panel_run(setup::Backend backend, const fs::path& deck, const fs::path& out) {
    auto engine = engine::create_engine({backend, 0});
    ASSERT_TRUE(engine.has_value()) << engine.error().report();
    viewer::SessionOptions options;
    options.argv = {"tarvosk", "gui"};
    viewer::RunSession session(std::move(*engine), options);
    session.auto_export_dir = out.parent_path() / "png";
    ASSERT_TRUE(session.open_run_directory(deck.string(), out.string()));
    auto loaded = session.load(deck);
    ASSERT_TRUE(loaded) << loaded.error().report();
    session.run().start();
    bool finished = false;
    for (int frame = 0; frame < 100000 && !finished; ++frame) {
        auto step = session.run().engine().run_compute_step();
        ASSERT_TRUE(step) << step.error().report();
        finished = session.after_frame();
    }
    ASSERT_TRUE(finished);
}

class RunRecord : public ::testing::Test {
protected:
    // The panel's recorder tees the log as in the viewer, which installs the run logger.
    static void SetUpTestSuite() { ASSERT_TRUE(run_dir::init_global_logger()); }
};

}  // namespace

TEST_F(RunRecord, BatchAndPanelWriteTheSameRecord) {
    struct Case {
        const char* backend;
        setup::Backend engine;
    };
    for (const Case& c : {Case{"cpu", setup::Backend::Cpu}, Case{"vulkan", setup::Backend::Vulkan}}) {
        SCOPED_TRACE(c.backend);
        const fs::path dir = tarvosk::testing::fresh_dir(std::string("run_record_") + c.backend);
        const fs::path deck = write_deck(dir, "seed = 5\n");
        const fs::path batch = dir / "batch" / "shot";
        const fs::path panel = dir / "panel" / "shot";
        const auto r = tarvosk::testing::run_tarvosk(
            {"run", deck.string(), "-o", batch.string(), "--backend", c.backend});
        ASSERT_EQ(r.status, 0) << r.err;
        panel_run(c.engine, deck, panel);

        EXPECT_EQ(file_list(batch), file_list(panel));
        EXPECT_EQ(comparable_metadata(batch), comparable_metadata(panel));
        const auto attributes = h5_attributes(batch / "radiograph.h5");
        EXPECT_EQ(attributes.at("seed"), "5 ");
        EXPECT_EQ(attributes, h5_attributes(panel / "radiograph.h5"));
    }
}

TEST_F(RunRecord, PanelRunOfASeedlessDeckRecordsTheSeedItDrew) {
    const fs::path dir = tarvosk::testing::fresh_dir("run_record_seedless");
    const fs::path deck = write_deck(dir, "");
    const fs::path panel = dir / "panel" / "shot";
    panel_run(setup::Backend::Cpu, deck, panel);
    auto metadata = run_dir::RunMetadata::read(panel / "metadata.json");
    ASSERT_TRUE(metadata.has_value()) << metadata.error().report();
    ASSERT_TRUE(metadata->seed_used.has_value());
    EXPECT_EQ(h5_attributes(panel / "radiograph.h5").at("seed"), std::to_string(*metadata->seed_used) + " ");
}

// A panel run that cannot load, one replaced by a new run and one whose viewer
// closes before it finishes each end in a final status with its cause.
TEST_F(RunRecord, PanelRunsEndInAFinalStatus) {
    const fs::path dir = tarvosk::testing::fresh_dir("run_record_panel_ends");
    const fs::path deck = write_deck(dir, "seed = 5\n");
    auto engine = engine::create_engine({setup::Backend::Cpu, 0});
    ASSERT_TRUE(engine.has_value()) << engine.error().report();
    viewer::SessionOptions options;
    options.argv = {"tarvosk", "gui"};
    {
        viewer::RunSession session(std::move(*engine), options);
        session.auto_export_dir = dir / "png";
        ASSERT_TRUE(session.open_run_directory((dir / "missing.toml").string(), (dir / "failed").string()));
        EXPECT_FALSE(session.load(dir / "missing.toml").has_value());
        for (const char* name : {"replaced", "closed"}) {
            ASSERT_TRUE(session.open_run_directory(deck.string(), (dir / name).string()));
            ASSERT_TRUE(session.load(deck).has_value());
            session.run().start();
            ASSERT_TRUE(session.run().engine().run_compute_step().has_value());
            EXPECT_FALSE(session.after_frame());
        }
    }
    const struct {
        const char* name;
        const char* status;
        const char* error;  // the start of run.error
    } ends[] = {
        {"failed", "failed", ""},
        {"replaced", "interrupted", "A new run was started from the panel before it finished"},
        {"closed", "interrupted", "The viewer was closed before the run finished"},
    };
    for (const auto& e : ends) {
        const auto run = nlohmann::json::parse(tarvosk::testing::read_file_bytes(dir / e.name / "metadata.json"))["run"];
        EXPECT_EQ(run["status"], e.status) << e.name;
        ASSERT_TRUE(run.contains("error")) << e.name;
        EXPECT_TRUE(run["error"].get<std::string>().starts_with(e.error)) << run;
    }
    EXPECT_NE(nlohmann::json::parse(tarvosk::testing::read_file_bytes(dir / "failed" / "metadata.json"))["run"]["error"]
                  .get<std::string>()
                  .find("missing.toml"),
              std::string::npos);
}
