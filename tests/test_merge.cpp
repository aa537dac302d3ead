// Merging runs, on run directories built in the test (no GPU): the sum, the
// metadata, and the refusals that keep a merge honest.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "imaging/count_files.hpp"
#include "merge/merge.hpp"
#include "run_dir/metadata.hpp"
#include "run_dir/provenance.hpp"
#include "support/files.hpp"
#include "support/run_binary.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;
using tarvosk::testing::fresh_dir;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::write_file_bytes;

namespace {

// Each raw counts file holds this many 32-bit pixels, and read_raw expects the merged file to hold
// exactly this many.
constexpr std::size_t kPixels = 1024 * 1024;

// Describes one run directory to fabricate. The seed, particle count and energy go into both
// resolved_config.json and metadata.json, so a single spec keeps the two files consistent.
struct PartSpec {
    std::string name;
    std::uint64_t seed;
    std::uint64_t n_particles;
    double energy_MeV = 14.7;
    std::string status = "complete";
    std::uint32_t fill = 1;  // counts in a few pixels
    // With the defaults of 1000 particles and fill 1, this gives 4 on the detector, 10 off it, 5
    // that left the domain and 1000-4-15=981 out of steps; n_particles must be at least 4·fill+15
    // or the unsigned subtraction wraps.
    bool outcomes = true;    // 4·fill on the detector, 10 off it, 5 left the domain, the rest out of steps
};

std::string resolved_config(const PartSpec& p) {
    return "{\n  \"field_path\": \"f.bfld\",\n  \"source\": {\n    \"n_particles\": " +
           std::to_string(p.n_particles) + ",\n    \"particle_energy_mev\": " + std::to_string(p.energy_MeV) +
           ",\n    \"seed\": " + std::to_string(p.seed) +
           "\n  },\n  \"detector\": {\n    \"width_m\": 0.04,\n    \"height_m\": 0.04\n  },\n"
           "  \"detector_response\": {\n    \"blur_sigma_um\": 0.0,\n    \"background_counts\": 0.0,\n"
           "    \"poisson_noise\": false,\n    \"noise_seed\": null\n  }\n}";
}

// A run directory as `run` leaves it, with counts in pixels 0, 7 and the last.
fs::path make_part(const fs::path& root, const PartSpec& p) {
    const fs::path dir = root / p.name;
    fs::create_directories(dir / "counts");
    // Pixels 0, 7 and the last get fill, 2·fill and fill, so each part holds 4·fill counts in
    // total, which matches the n_hits given in the diagnostics below.
    std::vector<std::uint32_t> raw(kPixels, 0);
    raw[0] = p.fill;
    raw[7] = 2 * p.fill;
    raw[kPixels - 1] = p.fill;
    EXPECT_TRUE(imaging::write_raw_counts(dir / "counts" / "raw_counts.bin", raw));
    write_file_bytes(dir / "resolved_config.json", resolved_config(p));
    // The status is overwritten right after creation, so a spec with status "running" yields a
    // part that merge must refuse.
    auto m = run_dir::RunMetadata::new_running(p.name, "deck.toml", {"tarvosk", "run"});
    m.run.status = p.status;
    m.counts_format = run_dir::CountsFormat{run_dir::CountsBinarySpec::raw_counts(),
                                            run_dir::CountsBinarySpec::processed_counts()};
    // Every part gets the same moments, so the merged mean and spread can be checked against these
    // same numbers whatever the particle counts are.
    m.diagnostics = run_dir::RunDiagnostics{p.n_particles, 4 * p.fill, 0.5, 0.001, 0.002, -0.001, 0.003};
    m.performance = run_dir::PerfInfo{1.5};
    if (p.outcomes) m.outcomes = run_dir::ProtonOutcomes{4 * p.fill, 10, 5, p.n_particles - 4 * p.fill - 15};
    // The energy override is the same in every part, while the seed override differs whenever the
    // seeds differ.
    m.cli_overrides = std::vector<run_dir::CliOverrideRecord>{{"source.energy_MeV", "14.7"},
                                                              {"source.seed", std::to_string(p.seed)}};
    write_file_bytes(dir / "metadata.json", json::to_pretty(m.to_json()));
    return dir;
}

// The unsigned integer attributes of an HDF5 file's root.
std::map<std::string, std::uint64_t> h5_counts(const fs::path& path) {
    std::map<std::string, std::uint64_t> out;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    EXPECT_GE(file, 0) << path;
    if (file < 0) return out;
    auto visit = [](hid_t location, const char* name, const H5A_info_t*, void* data) -> herr_t {
        const hid_t attr = H5Aopen(location, name, H5P_DEFAULT);
        const hid_t type = H5Aget_type(attr);
        unsigned long long value = 0;
        if (H5Tget_class(type) == H5T_INTEGER && H5Tget_sign(type) == H5T_SGN_NONE &&
            H5Aread(attr, H5T_NATIVE_ULLONG, &value) >= 0) {
            (*static_cast<std::map<std::string, std::uint64_t>*>(data))[name] = value;
        }
        H5Tclose(type);
        H5Aclose(attr);
        // Returning 0 lets the iteration go on to every attribute, not stop at the first.
        return 0;
    };
    H5Aiterate2(file, H5_INDEX_NAME, H5_ITER_INC, nullptr, visit, &out);
    H5Fclose(file);
    return out;
}

// Reads the bytes in native byte order as uint32 values; any trailing bytes that do not fill a
// whole value are dropped.
std::vector<std::uint32_t> read_raw(const fs::path& path) {
    const std::string bytes = read_file_bytes(path);
    std::vector<std::uint32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

}  // namespace

TEST(Merge, SumsCountsAndListsItsParts) {
    const auto root = fresh_dir("merge_sum");
    const auto a = make_part(root, {"a", 7, 1000});
    // Part b has fill 5, so the sums are 1+5=6 at pixel 0, 2+10=12 at pixel 7, and hits of 4+20=24
    // out of 1000+3000=4000 particles.
    const auto b = make_part(root, {"b", 8, 3000, 14.7, "complete", 5});
    ASSERT_TRUE(merge::merge_runs({{a, b}, root / "out", false, {"tarvosk", "merge"}}));

    const auto raw = read_raw(root / "out" / "counts" / "raw_counts.bin");
    ASSERT_EQ(raw.size(), kPixels);
    EXPECT_EQ(raw[0], 6u);
    EXPECT_EQ(raw[7], 12u);
    EXPECT_EQ(raw[kPixels - 1], 6u);
    EXPECT_TRUE(fs::exists(root / "out" / "counts" / "processed_counts.bin"));
    EXPECT_TRUE(fs::exists(root / "out" / "images" / "radiograph.png"));

    auto m = run_dir::RunMetadata::read(root / "out" / "metadata.json");
    ASSERT_TRUE(m) << m.error().report();
    EXPECT_EQ(m->run.status, "complete");
    EXPECT_EQ(m->run.run_name, "out");
    ASSERT_TRUE(m->diagnostics);
    EXPECT_EQ(m->diagnostics->n_particles, 4000u);
    EXPECT_EQ(m->diagnostics->n_hits, 24u);
    // The hit fraction is recomputed from the summed totals (24/4000 = 0.006), not copied from the
    // parts' 0.5.
    EXPECT_DOUBLE_EQ(m->diagnostics->hit_fraction, 24.0 / 4000.0);
    EXPECT_DOUBLE_EQ(m->diagnostics->mean_y_m, 0.001);
    EXPECT_NEAR(m->diagnostics->std_y_m, 0.002, 1e-15);
    // The seeds differ, so only the energy is an override every part shares.
    ASSERT_TRUE(m->cli_overrides);
    EXPECT_EQ(m->cli_overrides->size(), 1u);
    ASSERT_TRUE(m->merged_from);
    ASSERT_EQ(m->merged_from->size(), 2u);
    EXPECT_EQ((*m->merged_from)[1].seed, 8u);
    EXPECT_EQ((*m->merged_from)[1].n_particles, 3000u);
    // Each merged_from entry records a digest of that part's raw counts, so the merged run can be
    // traced back to exactly those inputs.
    EXPECT_EQ((*m->merged_from)[1].raw_counts_sha256, *run_dir::sha256_file(b / "counts" / "raw_counts.bin"));

    const auto config = nlohmann::json::parse(read_file_bytes(root / "out" / "resolved_config.json"));
    EXPECT_EQ(config["source"]["n_particles"], 4000);
    // The particle counts add up to 4000, and since the parts' seeds differ, no single seed
    // describes the merged run.
    EXPECT_TRUE(config["source"]["seed"].is_null());

    // A run directory like any other: every proton's outcome summed, with the
    // warnings a run gives, and radiograph.h5 and the figure.
    ASSERT_TRUE(m->outcomes);
    EXPECT_EQ(m->outcomes->on_detector, 24u);
    EXPECT_EQ(m->outcomes->off_detector, 20u);
    EXPECT_EQ(m->outcomes->left_domain, 10u);
    // Out of steps sums 981 from a and 3000-20-15=2965 from b, giving 3946 = 4000 - 24 on detector
    // - 20 off - 10 left.
    EXPECT_EQ(m->outcomes->out_of_steps, 4000u - 24u - 30u);
    EXPECT_TRUE(std::any_of(m->warnings.begin(), m->warnings.end(), [](const std::string& w) {
        return w.starts_with("3946 of 4000 protons ran out of steps");
    })) << ::testing::PrintToString(m->warnings);
    EXPECT_EQ(m->outputs.radiograph_h5, "radiograph.h5");
    EXPECT_EQ(m->outputs.radiograph_figure_png, "images/radiograph_figure.png");
    EXPECT_TRUE(fs::is_regular_file(root / "out" / "images" / "radiograph_figure.png"));
    const auto h5 = h5_counts(root / "out" / "radiograph.h5");
    const std::map<std::string, std::uint64_t> expected{
        {"n_particles", 4000},       {"protons_on_detector", 24},    {"protons_off_detector", 20},
        {"protons_left_domain", 10}, {"protons_out_of_steps", 3946}, {"protons_unfinished", 0}};
    for (const auto& [name, value] : expected) {
        // A missing attribute is compared as all ones, so its absence fails rather than passing
        // for a zero count such as protons_unfinished.
        EXPECT_EQ(h5.contains(name) ? h5.at(name) : ~std::uint64_t{0}, value) << name;
    }
}

TEST(Merge, PartsWithoutOutcomesGiveNoneButStillTheFiles) {
    // Runs of earlier versions recorded no outcomes: the merge claims none.
    const auto root = fresh_dir("merge_no_outcomes");
    const auto a = make_part(root, {"a", 7, 1000});
    // Only part b lacks outcomes (fill 2), which is enough for the merged run to have none.
    const auto b = make_part(root, {"b", 8, 1000, 14.7, "complete", 2, false});
    ASSERT_TRUE(merge::merge_runs({{a, b}, root / "out", false, {"tarvosk", "merge"}}));
    auto m = run_dir::RunMetadata::read(root / "out" / "metadata.json");
    ASSERT_TRUE(m) << m.error().report();
    EXPECT_FALSE(m->outcomes);
    EXPECT_EQ(m->outputs.radiograph_h5, "radiograph.h5");
    EXPECT_TRUE(fs::is_regular_file(root / "out" / "images" / "radiograph_figure.png"));
}

TEST(Merge, RefusesWhatIsNotOneExperiment) {
    const auto root = fresh_dir("merge_refuse");
    const auto a = make_part(root, {"a", 7, 1000});
    // This part shares a's seed of 7 but has fill 3, so its counts differ and only the seed check
    // can reject it.
    const auto same_seed = make_part(root, {"same_seed", 7, 1000, 14.7, "complete", 3});
    const auto other_energy = make_part(root, {"other_energy", 9, 1000, 10.0});
    const auto running = make_part(root, {"running", 10, 1000, 14.7, "running"});
    const auto copy = root / "copy";
    // The copy has a's exact counts; its seed is then changed to 99 so that the seed check passes
    // and the identical-counts check is the one that fires.
    fs::copy(a, copy, fs::copy_options::recursive);
    {  // the same counts under another seed: one run given twice
        auto text = read_file_bytes(copy / "resolved_config.json");
        // Nine characters is the length of "seed": 7 with its quotes, colon and space.
        text.replace(text.find("\"seed\": 7"), 9, "\"seed\": 99");
        write_file_bytes(copy / "resolved_config.json", text);
    }
    // Paths appear double-quoted in the messages, so expected texts are built the same way.
    const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    // The last two cases put the output inside an input (a/inside) or at a directory that contains
    // one (root). Both must be refused naming part a.
    const struct {
        std::vector<fs::path> inputs;
        fs::path out;
        std::string message;
    } cases[] = {
        {{a, same_seed},
         root / "o1",
         "Cannot merge " + q(a) + " and " + q(same_seed) + ": both ran with seed 7 (the same protons twice)"},
        {{a, other_energy},
         root / "o2",
         "Cannot merge " + q(other_energy) + " with " + q(a) +
             ": their configurations differ in `source.particle_energy_mev`"},
        {{a, running}, root / "o3", "Cannot merge " + q(running)},
        {{a, copy},
         root / "o4",
         "Cannot merge " + q(copy) + ": its raw counts are identical to another part's"},
        {{a}, root / "o5", "merge needs at least two runs"},
        {{a, other_energy},
         a / "inside",
         "The merged run " + q(a / "inside") + " must lie outside the runs it merges (" + q(a) + ")"},
        {{a, same_seed},
         root,
         "The merged run " + q(root) + " must lie outside the runs it merges (" + q(a) + ")"},
    };
    for (const auto& c : cases) {
        auto r = merge::merge_runs({c.inputs, c.out, true, {"tarvosk", "merge"}});
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        // A refused merge must not leave its output directory behind. Root already exists and
        // a/inside is not directly under root, so only the o1 to o5 outputs are checked.
        if (c.out != root && c.out.parent_path() == root) {
            EXPECT_FALSE(fs::exists(c.out)) << c.message;
        }
    }
    // The chain's second entry holds the underlying reason for refusing the running part; this
    // holds even with the flag false and an empty command line.
    EXPECT_EQ(merge::merge_runs({{a, running}, root / "o3", false, {}}).error().chain().at(1),
              "\"" + running.string() + "\" is not a complete run (status \"running\")");
    // Even the case whose output is root leaves the inputs in place.
    EXPECT_TRUE(fs::exists(a / "metadata.json"));  // nothing was removed
}

TEST(Merge, CommandLine) {
    const auto dir = fresh_dir("merge_cli");
    // A run directory with no -o gives exit status 1 and the usage text on stderr; --help gives
    // status 0.
    const auto usage = tarvosk::testing::run_tarvosk({"merge", "a"}, dir);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(
        usage.err,
        "Error: Usage: tarvosk merge <run_dir|sweep_dir>... -o <out_dir>\nRun `tarvosk merge --help` for "
        "details.\n");
    const auto help = tarvosk::testing::run_tarvosk({"merge", "--help"}, dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("tarvosk merge — sum several runs of one deck into one run\n"));
}
