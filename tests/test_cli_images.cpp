// What a run's images show, end to end: contrast against the analytic
// undeflected fluence of each source type, object-plane axes by the
// magnification, and lineouts with their Poisson errors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/h5.hpp"
#include "imaging/count_image.hpp"
#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "support/uniform_field.hpp"

namespace fs = std::filesystem;
using tarvosk::testing::fresh_dir;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::run_tarvosk;
using tarvosk::testing::write_file_bytes;

namespace {

// A deck with no field in a 2 cm box, 24 × 24 pixels on a 60 mm detector at x = 150 mm.
std::string null_field_deck(const std::string& source) {
    return "name = \"null\"\n[field]\npath = \"field.bfld\"\n[source]\n" + source +
           "energy_MeV = 14.7\nseed = 3\nn_particles = 40000\n"
           "[detector]\ncenter_mm = [150.0, 0.0, 0.0]\nwidth_mm = 60.0\nheight_mm = 60.0\npixels = 24\n"
           "[numerics]\nbackend = \"cpu\"\n[render]\nquantity = \"contrast\"\naxes = \"object\"\n";
}

std::vector<double> dataset(const fs::path& h5, const char* name) {
    auto image = tarvosk::imaging::read_count_image(h5, name);
    EXPECT_TRUE(image) << name << ": " << image.error().message();
    return image ? image->values : std::vector<double>{};
}

std::vector<double> axis(const fs::path& h5, const char* name) {
    hid_t file = H5Fopen(h5.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    hid_t space = H5Dget_space(set);
    std::vector<double> out(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
    H5Sclose(space);
    H5Dclose(set);
    H5Fclose(file);
    return out;
}

// χ²/bin of counts against their expectation over bins expecting at least 20 protons.
double chi2_per_bin(const std::vector<double>& counts, const std::vector<double>& expected, int& bins) {
    double chi2 = 0.0;
    bins = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (expected[i] < 20.0) continue;
        chi2 += (counts[i] - expected[i]) * (counts[i] - expected[i]) / expected[i];
        ++bins;
    }
    return bins ? chi2 / bins : 0.0;
}

}  // namespace

// With no field every source's protons fly straight: the counts scatter about
// the analytic I₀ of radiograph.h5 as Poisson noise (χ²/bin near 1), and the
// object-plane axes are the detector's divided by M = (l_s + l_d)/l_s.
TEST(RunImages, NullFieldContrastIsPoissonNoiseAboutTheUndeflectedFluence) {
    const fs::path dir = fresh_dir("run_images_null");
    tarvosk::testing::write_uniform_field(dir / "field.bfld", {4, 4, 4},
                                          {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f}, {0.0f, 0.0f, 0.0f});
    const struct {
        const char* name;
        std::string source;
        double magnification;
    } cases[] = {
        {"point",
         "type = \"point\"\nposition_mm = [-50.0, 0.0, 0.0]\naim_at_mm = [0.0, 0.0, "
         "0.0]\ncone_half_angle_deg = 8.0\n",
         200.0 / 50.0},
        {"disk",
         "type = \"disk\"\ncenter_mm = [-100.0, 0.0, 0.0]\naim_at_mm = [0.0, 0.0, 0.0]\nradius_um = 500.0\n"
         "cone_half_angle_deg = 6.0\n",
         250.0 / 100.0},
        {"parallel", "type = \"parallel\"\nbeam_radius_mm = 20.0\nsource_distance_mm = 15.0\n", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / c.name;
        write_file_bytes(dir / (std::string(c.name) + ".toml"), null_field_deck(c.source));
        const auto r = run_tarvosk({"run", std::string(c.name) + ".toml", "-o", out.string()}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const fs::path h5 = out / "radiograph.h5";
        const auto counts = dataset(h5, "raw_counts");
        const auto i0 = dataset(h5, "undeflected_counts");
        ASSERT_EQ(counts.size(), 24u * 24u);
        ASSERT_EQ(i0.size(), counts.size());
        int bins = 0;
        const double chi2 = chi2_per_bin(counts, i0, bins);
        EXPECT_GT(bins, 100);
        EXPECT_LT(chi2, 1.4) << bins << " bins";
        EXPECT_GT(chi2, 0.6) << bins << " bins";

        const auto z = axis(h5, "z_mm"), z_object = axis(h5, "z_object_mm");
        const auto y = axis(h5, "y_mm"), y_object = axis(h5, "y_object_mm");
        ASSERT_EQ(z_object.size(), 24u);
        ASSERT_EQ(y_object.size(), 24u);
        for (std::size_t k : {0u, 7u, 23u}) {
            EXPECT_NEAR(z_object[k], z[k] / c.magnification, 1e-9);
            EXPECT_NEAR(y_object[k], y[k] / c.magnification, 1e-9);
        }
        EXPECT_TRUE(fs::is_regular_file(out / "images" / "radiograph_figure.png"));
    }

    // A lineout of the null contrast: zero within its Poisson error bar.
    const fs::path point = dir / "point";
    const auto r = run_tarvosk(
        {"analyze", point.string(), "--lineout", "y=0", "--width", "6mm", "-o", (dir / "line").string()},
        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("contrast along z: 24 points"), std::string::npos) << r.out;
    std::istringstream csv(read_file_bytes(dir / "line.csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "z_mm,contrast,sigma,protons,undeflected_protons");
    double chi2 = 0.0;
    int points = 0;
    while (std::getline(csv, line)) {
        double z = 0, v = 0, s = 0, n = 0, n0 = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &z, &v, &s, &n, &n0) != 5 || n0 < 50.0) continue;
        EXPECT_NEAR(s, std::sqrt(n) / n0, 1e-9 * s);
        chi2 += (v / s) * (v / s);
        ++points;
    }
    ASSERT_GT(points, 4);
    EXPECT_LT(chi2 / points, 3.0);
    EXPECT_TRUE(fs::is_regular_file(dir / "line.png"));

    // A merged run carries the undeflected counts of all its protons and the object-plane axes.
    const auto again =
        run_tarvosk({"run", "point.toml", "-o", (dir / "point2").string(), "--set", "source.seed=4"}, dir);
    ASSERT_EQ(again.status, 0) << again.err;
    const auto merged = run_tarvosk({"merge", "point", "point2", "-o", "merged"}, dir);
    ASSERT_EQ(merged.status, 0) << merged.err;
    const auto one = dataset(point / "radiograph.h5", "undeflected_counts");
    const auto both = dataset(dir / "merged" / "radiograph.h5", "undeflected_counts");
    ASSERT_EQ(both.size(), one.size());
    for (std::size_t i = 0; i < one.size(); i += 37)
        EXPECT_NEAR(both[i], 2.0 * one[i], 1e-9 * (1.0 + one[i])) << i;
    EXPECT_EQ(axis(dir / "merged" / "radiograph.h5", "z_object_mm"),
              axis(point / "radiograph.h5", "z_object_mm"));
}

// render re-forms the quantity from the stored counts, on the run's or the
// command line's axes, and a lineout outside the image or along its own fixed
// axis is refused by name.
TEST(RunImages, RenderAndLineoutOptions) {
    const fs::path dir = fresh_dir("run_images_options");
    tarvosk::testing::write_uniform_field(dir / "field.bfld", {4, 4, 4},
                                          {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f}, {0.0f, 0.1f, 0.0f});
    write_file_bytes(dir / "d.toml", null_field_deck("type = \"pencil\"\nposition_mm = [-50.0, 0.0, 0.0]\n"
                                                     "aim_at_mm = [0.0, 0.0, 0.0]\n"));
    const auto run = run_tarvosk({"run", "d.toml", "-o", (dir / "pencil").string()}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    // A pencil beam has no undeflected fluence: the run's contrast falls back to counts with a warning.
    EXPECT_NE(run.err.find("The contrast needs the undeflected fluence"), std::string::npos) << run.err;

    const std::string pencil = (dir / "pencil").string();
    const struct {
        std::vector<std::string> args;
        int status;
        const char* text;  // in standard error, or empty
    } cases[] = {
        {{"render", pencil, "--quantity", "fluence", "--axes", "detector", "--figure", "-o", "f.png"}, 0, ""},
        {{"render", pencil, "--quantity", "contrast"}, 1, "Cannot model the undeflected fluence"},
        {{"render", pencil, "--quantity", "brightness"},
         1,
         "Unknown quantity: Some(\"brightness\"). Use: counts, fluence, contrast"},
        {{"analyze", pencil, "--lineout", "y=31", "--quantity", "counts"},
         1,
         "y = 31 mm lies outside the image (-30.000 to 30.000 mm)"},
        {{"analyze", pencil, "--lineout", "y=0"}, 1, "a contrast lineout needs the undeflected fluence"},
        {{"analyze", pencil, "--lineout", "z=0", "--axis", "z"}, 1, "its profile runs along y, not z"},
        {{"analyze", pencil, "--lineout", "x=0"},
         1,
         "--lineout expects y=VALUE or z=VALUE (mm), got \"x=0\""},
        {{"analyze", pencil, "--lineout", "y=0", "--width", "-1mm"},
         1,
         "--width expects a width greater than 0"},
        {{"analyze", pencil, "--width", "1mm"},
         1,
         "--width, --axis, --quantity, --axes and --out belong to --lineout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        const auto r = run_tarvosk(c.args, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (*c.text) {
            EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        }
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "f_figure.png"));
}
