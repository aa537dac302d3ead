// The viewer as a user meets it: `tarvosk gui` started as a process on the X
// display (Xvfb in CI) and driven with synthetic X input (xdotool). Where the
// panel's widgets are comes from the panel's trace records. Screenshots (with
// ImageMagick's import) are kept in the build directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/run_binary.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvosk::testing::read_file_bytes;

namespace {

std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null").c_str()) == 0;
}

// A small deck over the demo z-pinch field.
fs::path write_deck(const fs::path& dir, const std::string& name, int particles) {
    const fs::path path = dir / (name + ".toml");
    std::ofstream(path)
        << "name = \"" << name << "\"\n[field]\npath = \"" << TARVOSK_SOURCE_DIR
        << "/data/instabilities/zpinch.bfld\"\n"
           "[source]\ntype = \"parallel\"\ndirection = [1.0, 0.0, 0.0]\nbeam_radius_mm = 25.0\n"
           "source_distance_mm = 80.0\nenergy_MeV = 14.7\nseed = 1\nn_particles = "
        << particles
        << "\n[detector]\ncenter_mm = [150.0, 0.0, 0.0]\nnormal = [1.0, 0.0, 0.0]\n"
           "up = [0.0, 1.0, 0.0]\nwidth_mm = 80.0\nheight_mm = 80.0\n"
           "[numerics]\ndt_ps = 2.0\nmax_steps = 5000\n";
    return path;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// One running viewer: its standard error in a file, read as it grows.
class ViewerProcess {
public:
    ViewerProcess(const fs::path& cwd, std::vector<std::string> args) : err_path_(cwd / "viewer.err") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (cwd / "viewer.out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        args.insert(args.begin(), TARVOSK_BIN);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::setenv("TARVOSK_LOG", "info,tarvosk::gui=trace", 1);
        ::setenv("TARVOSK_LOG_STYLE", "never", 1);
        if (posix_spawn(&pid_, TARVOSK_BIN, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ViewerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string err() const { return read_file_bytes(err_path_); }

    // Waits until the log holds `count` lines matching `pattern`; returns the last
    // match and its groups.
    std::optional<std::vector<std::string>> wait_for(const std::string& pattern, int count = 1,
                                                     std::chrono::seconds timeout = 120s) {
        const std::regex re(pattern);
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            log_ = err();
            int seen = 0;
            std::optional<std::smatch> last;
            for (auto it = std::sregex_iterator(log_.begin(), log_.end(), re); it != std::sregex_iterator();
                 ++it) {
                ++seen;
                last = *it;
            }
            if (seen >= count) {
                std::vector<std::string> groups;
                for (const auto& g : *last) groups.push_back(g.str());
                return groups;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    int count(const std::string& pattern) {
        log_ = err();
        const std::regex re(pattern);
        return static_cast<int>(std::distance(std::sregex_iterator(log_.begin(), log_.end(), re), {}));
    }

    // The panel item's latest rectangle from the trace records.
    std::optional<Rect> rect(const std::string& label) {
        auto m = wait_for("Panel item \"" + std::regex_replace(label, std::regex(R"([.()])"), R"(\$&)") +
                              "\" at \\((\\d+), (\\d+)\\) size (\\d+)x(\\d+)",
                          1, 10s);
        if (!m) return std::nullopt;
        return Rect{std::stoi((*m)[1]), std::stoi((*m)[2]), std::stoi((*m)[3]), std::stoi((*m)[4])};
    }

    std::string window() {
        if (window_.empty()) {
            // This process's window (a window of an earlier viewer may linger).
            const std::string ids = shell_output("xdotool search --sync --onlyvisible --pid " +
                                                 std::to_string(pid_) + " --name '^Tarvosk$' 2>/dev/null");
            window_ = ids.substr(0, ids.find('\n'));
        }
        return window_;
    }
    void xdo(const std::string& args) {
        ASSERT_EQ(std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()), 0) << args;
    }
    void key(const std::string& keys) { xdo("key --window " + window() + " " + keys); }
    void click(const std::string& label) {
        const auto r = rect(label);
        ASSERT_TRUE(r) << "no panel item " << label << "\n" << err();
        xdo("mousemove --window " + window() + " " + std::to_string(r->x + r->w / 2) + " " +
            std::to_string(r->y + r->h / 2));
        std::this_thread::sleep_for(150ms);
        xdo("click 1");
        std::this_thread::sleep_for(300ms);
    }
    // A key held for a few frames: the UI samples key state once per frame.
    void press(const std::string& keys) {
        xdo("keydown --window " + window() + " " + keys);
        std::this_thread::sleep_for(200ms);
        xdo("keyup --window " + window() + " " + keys);
        std::this_thread::sleep_for(100ms);
    }
    void type(const std::string& text) { xdo("type --delay 30 '" + text + "'"); }
    void screenshot(const std::string& name) {
        if (!have_program("import")) return;
        const fs::path dir = TARVOSK_SCREENSHOT_DIR;
        fs::create_directories(dir);
        (void)std::system(
            ("import -window " + window() + " " + (dir / name).string() + " 2>/dev/null").c_str());
    }
    // A pixel of the window as "r,g,b" (needs ImageMagick).
    std::string pixel(int x, int y) {
        return shell_output("import -window " + window() + " -crop 1x1+" + std::to_string(x) + "+" +
                            std::to_string(y) + " -depth 8 txt:- 2>/dev/null | tail -1");
    }

    std::optional<int> wait_exit(std::chrono::seconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

private:
    fs::path err_path_;
    pid_t pid_ = -1;
    std::string log_;
    std::string window_;
};

class ViewerApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) {
            if (std::getenv("TARVOSK_REQUIRE_DISPLAY")) FAIL() << "no X display (DISPLAY is unset)";
            GTEST_SKIP() << "no X display";
        }
        if (!have_program("xdotool")) {
            if (std::getenv("TARVOSK_REQUIRE_DISPLAY"))
                FAIL() << "xdotool is not installed (scripts/install-deps.sh)";
            GTEST_SKIP() << "xdotool is not installed (scripts/install-deps.sh)";
        }
    }
};

TEST(ViewerWithoutDisplay, FailsToCreateTheWindow) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const auto r = tarvosk::testing::run_tarvosk({"gui"});
    if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR tarvosk] Failed to create window: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Tarvosk shut down cleanly"), std::string::npos) << r.err;
}

TEST_F(ViewerApp, KeysPanelRunsAndEscape) {
    const fs::path dir = tarvosk::testing::fresh_dir("viewer_app");
    const fs::path deck = write_deck(dir, "small", 3000);
    const fs::path panel_deck = write_deck(dir, "panel", 20000);
    ViewerProcess viewer(dir, {"gui", deck.string()});
    ASSERT_TRUE(viewer.wait_for("GUI initialized")) << viewer.err();
    ASSERT_TRUE(viewer.wait_for("Generated 3000 particles")) << viewer.err();
    ASSERT_TRUE(viewer.rect("Run"));
    EXPECT_TRUE(viewer.rect("Path")) << "the command line's deck is not in the panel as a deck file";
    EXPECT_EQ(viewer.count("Simulation started|=== CONTROLS ==="), 0)
        << "a deck from the command line waits for Space";

    // Space runs the loaded deck to completion.
    viewer.key("space");
    ASSERT_TRUE(viewer.wait_for("GUI run complete: \\d+ hits, \\d+ exits")) << viewer.err();

    // P exports a PNG of the detector image.
    viewer.key("p");
    auto saved = viewer.wait_for("Saved radiograph to \"([^\"]+)\"");
    ASSERT_TRUE(saved) << viewer.err();
    const fs::path png = dir / (*saved)[1];
    ASSERT_TRUE(fs::exists(png)) << png;
    EXPECT_GT(fs::file_size(png), 0u);

    // The display settings, one log line each (a start sets gamma 0.7, exposure 1).
    viewer.key("c l plus minus bracketleft bracketright");
    for (const char* line : {"Colormap: Scientific \\(dark→light\\)", "Log scale: OFF", "Exposure: 1\\.20",
                             "Exposure: 0\\.96", "Gamma: 0\\.60", "Gamma: 0\\.70"}) {
        EXPECT_TRUE(viewer.wait_for(line, 1, 10s)) << line << "\n" << viewer.err();
    }
    // Tab hides and shows the panel; H prints the keys and the display settings.
    viewer.key("Tab");
    EXPECT_TRUE(viewer.wait_for("GUI hidden", 1, 10s));
    viewer.key("Tab");
    EXPECT_TRUE(viewer.wait_for("GUI shown", 1, 10s));
    viewer.key("h");
    EXPECT_TRUE(viewer.wait_for("=== KEYBOARD CONTROLS ===", 1, 10s));
    EXPECT_TRUE(viewer.wait_for("  Colormap: Sci \\| Log: OFF \\| Exp: 1\\.0 \\| Gamma: 0\\.70", 1, 10s))
        << viewer.err();
    // "r" only logs; "R" does nothing.
    viewer.key("r shift+r");
    EXPECT_TRUE(viewer.wait_for("R pressed - reset particles", 1, 10s));

    // The panel: a custom deck, previewed when its path is entered (not while it
    // is typed), then run into a fresh run directory.
    viewer.click("Deck");
    viewer.click("Custom file...");
    viewer.click("Path");
    viewer.press("ctrl+a");  // the command line's deck is there; typing replaces it
    viewer.type(panel_deck.string());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(viewer.count("Failed to preview deck|Previewed deck"), 0) << "a preview per keystroke";
    viewer.press("Return");
    ASSERT_TRUE(viewer.wait_for("Previewed deck " + panel_deck.string(), 1, 20s)) << viewer.err();
    EXPECT_EQ(viewer.count("Failed to preview deck"), 0) << viewer.err();
    std::this_thread::sleep_for(300ms);
    viewer.click("Run");
    auto started = viewer.wait_for("GUI run: deck=\\S+ out=(\\S+)");
    ASSERT_TRUE(started) << viewer.err();
    const fs::path run1 = dir / (*started)[1];
    EXPECT_EQ(run1.parent_path().filename(), "output");
    EXPECT_EQ(run1.filename().string().rfind("panel_", 0), 0u) << run1;

    // While it runs the panel is on screen (only the volume and marker wait for the end).
    ASSERT_TRUE(viewer.wait_for("=== CONTROLS ===", 2)) << viewer.err();
    if (have_program("import") && viewer.count("GUI run complete") == 1) {
        viewer.key("space");  // pause, so the run is still in progress when the picture is taken
        viewer.screenshot("viewer_running.png");
        const auto title = viewer.rect("Output");
        ASSERT_TRUE(title);
        // The output field's frame, not the scene's background (a corner far from
        // the panel and the scene).
        const std::string px = viewer.pixel(title->x + 4, title->y + title->h / 2);
        const std::string background = viewer.pixel(1270, 710);
        EXPECT_FALSE(px.empty());
        EXPECT_NE(px, background);
        viewer.key("space");
    }
    ASSERT_TRUE(viewer.wait_for("GUI run complete: \\d+ hits, \\d+ exits", 2)) << viewer.err();
    auto total1 = viewer.wait_for("Total detector hits: (\\d+)");
    ASSERT_TRUE(total1);
    ASSERT_TRUE(viewer.wait_for("Wrote metadata.json", 1, 20s));
    EXPECT_NE(read_file_bytes(run1 / "metadata.json").find("\"status\": \"complete\""), std::string::npos);
    EXPECT_GT(fs::file_size(run1 / "images" / "radiograph.png"), 0u);
    EXPECT_NE(read_file_bytes(run1 / "log.txt").find("GUI run complete"), std::string::npos);
    viewer.screenshot("viewer_complete.png");

    // Run again into another directory: the second run starts from an empty count
    // image and zero counters, so it counts exactly what the first did.
    viewer.click("Run again");
    viewer.click("Output");
    viewer.press("ctrl+a");  // select all; typing replaces it
    viewer.type("output/second");
    viewer.click("Run");
    auto second = viewer.wait_for("GUI run: deck=\\S+ out=(\\S+)", 2);
    ASSERT_TRUE(second) << viewer.err();
    EXPECT_EQ((*second)[1], "output/second");
    ASSERT_TRUE(viewer.wait_for("GUI run complete: \\d+ hits, \\d+ exits", 3)) << viewer.err();
    auto total2 = viewer.wait_for("Total detector hits: (\\d+)", 2);
    ASSERT_TRUE(total2) << viewer.err();
    // The deck's seed fixes every proton and the push is repeatable, so the second
    // run counts exactly what the first did (a count image carried over would
    // double the total).
    EXPECT_EQ(std::stoll((*total2)[1]), std::stoll((*total1)[1]));
    ASSERT_TRUE(viewer.wait_for("Wrote metadata.json", 2, 20s));
    const std::string metadata = read_file_bytes(dir / "output" / "second" / "metadata.json");
    EXPECT_NE(metadata.find("\"status\": \"complete\""), std::string::npos);
    // The panel counts where the protons went as the run directory does (and, at
    // the end, as a batch run of the same deck does).
    auto outcomes = viewer.wait_for(
        "Run outcomes: (\\d+) on the detector, (\\d+) off the detector, (\\d+) left the domain, (\\d+) out "
        "of steps",
        3);
    ASSERT_TRUE(outcomes) << viewer.err();
    const char* keys[] = {"on_detector", "off_detector", "left_domain", "out_of_steps"};
    for (int i = 0; i < 4; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(metadata, m, std::regex(std::string("\"") + keys[i] + "\": (\\d+)")))
            << keys[i] << "\n"
            << metadata;
        EXPECT_EQ(m[1].str(), (*outcomes)[i + 1]) << keys[i];
    }

    // "-- Select preset --" keeps the summary and Run, which runs the summarised deck.
    viewer.click("Run again");
    viewer.click("Deck");
    viewer.click("-- Select preset --");
    viewer.click("Output");
    viewer.press("ctrl+a");
    viewer.type("output/third");
    viewer.click("Run");
    auto third = viewer.wait_for("GUI run: deck=(\\S+) out=(\\S+)", 3);
    ASSERT_TRUE(third) << viewer.err();
    EXPECT_EQ((*third)[1], panel_deck.string());
    EXPECT_EQ((*third)[2], "output/third");
    ASSERT_TRUE(viewer.wait_for("GUI run complete: \\d+ hits, \\d+ exits", 4)) << viewer.err();

    viewer.key("Escape");
    const auto status = viewer.wait_exit();
    ASSERT_TRUE(status) << viewer.err();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(viewer.err().find("Tarvosk shut down cleanly"), std::string::npos);

    // A batch run of the same seeded deck on the same engine ends every proton
    // the same way: the panel's four counts are the batch run's. (The frame loop
    // pushes in slices sized to the frame; where a proton ends does not depend on it.)
    const auto batch = tarvosk::testing::run_tarvosk(
        {"run", panel_deck.string(), "-o", "batch", "--backend", "vulkan"}, dir);
    ASSERT_EQ(batch.status, 0) << batch.err;
    const std::string batch_metadata = read_file_bytes(dir / "batch" / "metadata.json");
    for (int i = 0; i < 4; ++i) {
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(batch_metadata, m, std::regex(std::string("\"") + keys[i] + "\": (\\d+)")))
            << keys[i] << "\n"
            << batch_metadata;
        EXPECT_EQ(m[1].str(), (*outcomes)[i + 1]) << keys[i] << " of the batch run and the panel";
    }
}

TEST_F(ViewerApp, ABrokenDeckOnTheCommandLineShowsItsErrorInThePanel) {
    const fs::path dir = tarvosk::testing::fresh_dir("viewer_broken_deck");
    tarvosk::testing::write_file_bytes(dir / "broken.toml", "[source\nenergy_MeV = 14.7\n");
    ViewerProcess viewer(dir, {"gui", "broken.toml"});
    ASSERT_TRUE(viewer.wait_for("GUI initialized")) << viewer.err();
    ASSERT_TRUE(viewer.wait_for("Failed to load simulation: ")) << viewer.err();
    const auto output = viewer.rect("Output");
    ASSERT_TRUE(output) << viewer.err();
    std::this_thread::sleep_for(500ms);
    viewer.screenshot("viewer_broken_deck.png");
    // The error is written in red under the output row: count the red pixels there.
    if (have_program("import")) {
        const int x = std::max(0, output->x - 80), y = output->y;
        const std::string pixels =
            shell_output("import -window " + viewer.window() + " -crop 440x240+" + std::to_string(x) + "+" +
                         std::to_string(y) + " +repage -depth 8 txt:- 2>/dev/null");
        const std::regex rgb(R"(\((\d+),(\d+),(\d+)\))");
        int red = 0;
        for (auto it = std::sregex_iterator(pixels.begin(), pixels.end(), rgb); it != std::sregex_iterator();
             ++it) {
            const int r = std::stoi((*it)[1]), g = std::stoi((*it)[2]), b = std::stoi((*it)[3]);
            if (r >= 180 && g <= 80 && b <= 80) ++red;
        }
        EXPECT_GT(red, 50) << "no red error text in the panel";
    }
    viewer.key("Escape");
    const auto status = viewer.wait_exit();
    ASSERT_TRUE(status) << viewer.err();
    EXPECT_EQ(*status, 0);
}

// The window as 8-bit RGB (needs ImageMagick), width × height × 3 bytes.
struct Shot {
    int width = 0, height = 0;
    std::string rgb;
    const unsigned char* at(int x, int y) const {
        return reinterpret_cast<const unsigned char*>(rgb.data()) +
               3 * (static_cast<std::size_t>(y) * width + x);
    }
    int diff(const Shot& o, int x, int y) const {
        const unsigned char* a = at(x, y);
        const unsigned char* b = o.at(x, y);
        return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
    }
};
Shot grab(ViewerProcess& viewer, const fs::path& dir, const std::string& name) {
    viewer.screenshot(name + ".png");
    const fs::path raw = dir / (name + ".rgb");
    const std::string size =
        shell_output("import -window " + viewer.window() + " -depth 8 rgb:" + raw.string() +
                     " 2>/dev/null; xdotool getwindowgeometry " + viewer.window());
    Shot s;
    std::smatch m;
    if (std::regex_search(size, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) {
        s.width = std::stoi(m[1]);
        s.height = std::stoi(m[2]);
    }
    s.rgb = read_file_bytes(raw);
    if (s.rgb.size() != static_cast<std::size_t>(s.width) * s.height * 3) s.width = s.height = 0;
    return s;
}

// The scene a physicist shows: a translucent field volume that tracks show
// through, tracks only when asked, the radiograph pane with its axes and colour
// bar, and progress that rises with the steps while protons are pushed.
TEST_F(ViewerApp, TranslucentFieldTracksRadiographPaneAndProgressBySteps) {
    if (!have_program("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    const fs::path dir = tarvosk::testing::fresh_dir("viewer_scene");
    // A slow time step: some thirty frames of pushing, so progress is logged a few times.
    fs::path deck = write_deck(dir, "scene", 4000);
    {
        std::string text = read_file_bytes(deck);
        text = std::regex_replace(text, std::regex("dt_ps = 2.0"), "dt_ps = 0.5");
        // Pixels of 0.5 mm: a few protons each, so the pane (and the README's
        // picture, which is this test's screenshot) shows the pinch's pattern.
        text = std::regex_replace(text, std::regex("height_mm = 80.0\n"),
                                  "height_mm = 80.0\npixels = [160, 160]\n");
        std::ofstream(deck) << text;
    }
    ViewerProcess viewer(dir, {"gui", deck.string()});
    ASSERT_TRUE(viewer.wait_for("Generated 4000 particles")) << viewer.err();
    std::this_thread::sleep_for(1s);
    viewer.key("Tab");  // the panel away from the scene
    ASSERT_TRUE(viewer.wait_for("GUI hidden", 1, 10s));
    viewer.key("space");
    ASSERT_TRUE(viewer.wait_for("GUI run complete: \\d+ hits, \\d+ exits")) << viewer.err();

    // Progress counted by steps rises from frame to frame, and starts well before the end.
    const std::string log = viewer.err();
    std::vector<double> progress;
    const std::regex line(R"(Progress: ([0-9.]+)% \(step)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        progress.push_back(std::stod((*it)[1]));
    }
    ASSERT_GE(progress.size(), 2u) << log;
    EXPECT_LT(progress.front(), 60.0) << "progress waited for protons to end";
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]) << i;

    std::this_thread::sleep_for(500ms);
    const Shot all = grab(viewer, dir, "viewer_scene");
    viewer.key("t");
    ASSERT_TRUE(viewer.wait_for("Tracks hidden", 1, 10s));
    std::this_thread::sleep_for(500ms);
    const Shot no_tracks = grab(viewer, dir, "viewer_no_tracks");
    viewer.key("v");
    ASSERT_TRUE(viewer.wait_for("Field volume hidden", 1, 10s));
    std::this_thread::sleep_for(500ms);
    const Shot bare = grab(viewer, dir, "viewer_no_volume");
    ASSERT_GT(all.width, 0);
    ASSERT_EQ(all.width, bare.width);
    ASSERT_EQ(all.width, no_tracks.width);

    // The 3-D scene is the left 60 %; the pane the rest.
    const int scene_w = all.width - std::min(all.width * 2 / 5, all.height);
    int volume = 0, tracks = 0, tracks_in_volume = 0, volume_diff = 0;
    for (int y = 0; y < all.height - 30; ++y) {  // above the HUD line
        for (int x = 0; x < scene_w; ++x) {
            const bool in_volume = no_tracks.diff(bare, x, y) > 6;
            const bool track = all.diff(no_tracks, x, y) > 40;
            volume += in_volume;
            volume_diff += in_volume ? no_tracks.diff(bare, x, y) : 0;
            tracks += track;
            tracks_in_volume += track && in_volume;
        }
    }
    EXPECT_GT(volume, 2000) << "no field volume drawn";
    // Translucent: the volume changes what lies behind it by little on average.
    EXPECT_LT(volume_diff / std::max(volume, 1), 150) << "the volume is opaque";
    EXPECT_GT(tracks, 500) << "no tracks drawn";
    EXPECT_GT(tracks_in_volume, 100) << "the tracks do not show through the field volume";

    // The pane: light tick labels in its bottom margin, and a colour bar with a gradient.
    int label = 0;
    for (int y = all.height - 44; y < all.height - 20; ++y) {
        for (int x = scene_w; x < all.width; ++x) {
            const unsigned char* p = bare.at(x, y);
            label += p[0] > 180 && p[1] > 180 && p[2] > 180;
        }
    }
    EXPECT_GT(label, 30) << "no axis labels under the radiograph pane";
    std::set<int> bar;
    const int bar_x = all.width - 84 + (84 - 22) + 7;
    for (int y = 40; y < 240; ++y) {
        const unsigned char* p = bare.at(std::min(bar_x, all.width - 1), y);
        bar.insert((p[0] << 16) | (p[1] << 8) | p[2]);
    }
    EXPECT_GT(bar.size(), 20u) << "no colour gradient beside the pane";

    viewer.key("Escape");
    const auto status = viewer.wait_exit();
    ASSERT_TRUE(status) << viewer.err();
    EXPECT_EQ(*status, 0);
}

}  // namespace
