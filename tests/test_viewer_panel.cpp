// The control panel without a window: a headless Dear ImGui context, synthetic
// mouse and keyboard input, and the requests the panel leaves for the viewer.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <limits>
#include <string>

#include "viewer/panel.hpp"

using namespace tarvosk;
using viewer::panel::Gui;

namespace {

TEST(FmtCount, Table) {
    const struct {
        std::uint32_t n;
        const char* text;
    } cases[] = {
        {0, "0"},           {999, "999"},       {1000, "1.0k"},
        {1049, "1.0k"},     {1050, "1.1k"},     {999999, "1000.0k"},
        {1000000, "1.00M"}, {1234567, "1.23M"}, {4294967295u, "4294.97M"},
    };
    for (const auto& c : cases) EXPECT_EQ(viewer::panel::fmt_count(c.n), c.text) << c.n;
}

TEST(FmtCount, ProgressRowSaturatesAndRaisesAZeroTotal) {
    EXPECT_EQ(viewer::panel::progress_text(0, 0, 0), "0.0%  (0 / 1)");
    EXPECT_EQ(viewer::panel::progress_text(500, 250, 1000), "75.0%  (750 / 1.0k)");
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(viewer::panel::progress_text(max, 5, max), "100.0%  (4294.97M / 4294.97M)");
}

TEST(DeckDisplay, RowsFromAConfiguration) {
    loaders::config::SimConfig config;
    config.field_path = "../data/instabilities/zpinch.bfld";
    config.source.n_particles = 200000;
    config.source.particle_energy_mev = 14.7;
    config.source.geometry = loaders::config::PencilGeometry{};
    config.max_steps = 5000;
    config.detector.width_m = 0.08;
    config.detector.height_m = 0.1;
    config.dt_was_supplied = true;
    config.dt_s = 2e-12;
    config.detector.center_m = loaders::config::Vec3d{0.15, 0.0, -0.0005};
    auto d = viewer::panel::DeckDisplay::from_config(config, "examples/zpinch_parallel.toml");
    EXPECT_EQ(d.name, "zpinch_parallel");
    const auto rows = d.rows();
    const std::array<std::array<std::string, 2>, 7> want = {{
        {"Particles:", "200000"},
        {"Energy:", "14.7 MeV"},
        {"dt:", "2.000 ps"},
        {"Max steps:", "5000"},
        {"Field:", "zpinch.bfld"},
        {"Source:", "pencil beam"},
        {"Detector:", "(150, 0, -0.5) mm  80\u00d7100 mm"},
    }};
    EXPECT_EQ(rows, want);

    // A legacy configuration places the detector by distance: no centre.
    config.detector.center_m.reset();
    config.dt_was_supplied = false;
    d = viewer::panel::DeckDisplay::from_config(config, "");
    EXPECT_EQ(d.name, "run");
    EXPECT_EQ(d.rows()[2][1], "auto");
    EXPECT_EQ(d.rows()[6][1], "80\u00d7100 mm (auto-pos)");
}

// One ImGui context per test, 1280 × 720 points, no settings file.
class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        frame();
    }
    void TearDown() override { ImGui::DestroyContext(ctx_); }

    // One UI pass with the mouse at `pos`, the left button `down`.
    void frame(ImVec2 pos = ImVec2(-1.0f, -1.0f), bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = pos;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        gui_.render();
        ImGui::Render();
    }

    // Clicks the centre of the item laid out under `label` in the last frame.
    void click(const std::string& label) {
        frame();  // lay out the current state first
        const auto it = gui_.item_rects().find(label);
        ASSERT_NE(it, gui_.item_rects().end()) << "no item " << label;
        const ImVec2 centre(it->second.x + it->second.width / 2, it->second.y + it->second.height / 2);
        frame(centre, false);
        frame(centre, true);
        frame(centre, false);
        frame();
    }

    // Opens the deck list and picks an entry.
    void choose(const std::string& entry) {
        click("Deck");
        frame();
        click(entry);
    }

    void type(const std::string& field, const std::string& text) {
        click(field);
        for (char c : text) {
            ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
            frame();
        }
    }

    bool shown(const std::string& label) {
        // Rectangles persist; an item is on screen when the last frame laid it out.
        gui_.clear_item_rects();
        frame();
        return gui_.item_rects().contains(label);
    }

    viewer::panel::DeckDisplay deck(const std::string& name) {
        viewer::panel::DeckDisplay d;
        d.name = name;
        d.particles = 10;
        return d;
    }

    ImGuiContext* ctx_ = nullptr;
    Gui gui_;
};

TEST_F(Panel, ChoosingAPresetAsksForAPreviewOnce) {
    choose("Z-Pinch");
    EXPECT_EQ(gui_.preset.kind, gui::Preset::Kind::ZPinch);
    EXPECT_EQ(gui_.take_preview_request(), "data/instabilities/zpinch.json");
    EXPECT_TRUE(std::holds_alternative<viewer::panel::Preparing>(gui_.run_state));
    EXPECT_FALSE(gui_.deck_display);

    // The preview arrives: Idle, and an output directory named after the deck.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    gui_.set_deck_display(deck("zpinch"));
    EXPECT_TRUE(std::holds_alternative<viewer::panel::Idle>(gui_.run_state));
    EXPECT_EQ(gui_.output_dir.rfind("output/zpinch_", 0), 0u) << gui_.output_dir;
    EXPECT_GE(std::stoll(gui_.output_dir.substr(14)), before);

    // The entry that is already selected: no new preview.
    choose("Z-Pinch");
    EXPECT_FALSE(gui_.take_preview_request());
    EXPECT_TRUE(gui_.deck_display);

    // "-- Select preset --" keeps the summary, and Run stays enabled.
    choose("-- Select preset --");
    EXPECT_FALSE(gui_.take_preview_request());
    ASSERT_TRUE(gui_.deck_display);
    click("Run");
    EXPECT_EQ(gui_.take_run_request(), gui_.output_dir);
}

TEST_F(Panel, RunIsDisabledWithoutADeckAndWhilePreparingOrRunning) {
    click("Run");
    EXPECT_FALSE(gui_.take_run_request()) << "no deck summary yet";

    gui_.set_deck_display(deck("a"));
    gui_.hits = 7;
    gui_.exits = 3;
    gui_.total = 10;
    click("Run");
    EXPECT_EQ(gui_.take_run_request(), gui_.output_dir);
    EXPECT_TRUE(std::holds_alternative<viewer::panel::Preparing>(gui_.run_state));
    EXPECT_EQ(gui_.hits, 0u);
    EXPECT_EQ(gui_.exits, 0u);
    EXPECT_EQ(gui_.total, 10u);

    click("Run");
    EXPECT_FALSE(gui_.take_run_request()) << "Preparing";
    gui_.set_run_state(viewer::panel::Running{});
    click("Run");
    EXPECT_FALSE(gui_.take_run_request()) << "Running";
    EXPECT_FALSE(shown("Export PNG"));

    // Complete: Export PNG beside Run; Run again goes back to Idle with the summary.
    gui_.set_run_state(viewer::panel::Complete{"output/a_1"});
    ASSERT_TRUE(shown("Export PNG"));
    click("Export PNG");
    EXPECT_TRUE(gui_.take_export_request());
    EXPECT_FALSE(gui_.take_export_request());
    click("Run again");
    EXPECT_TRUE(std::holds_alternative<viewer::panel::Idle>(gui_.run_state));
    EXPECT_TRUE(gui_.deck_display);
    EXPECT_FALSE(shown("Export PNG"));
    click("Run");
    EXPECT_EQ(gui_.take_run_request(), gui_.output_dir) << "a second run at the same output text";

    // After an error Run is enabled again.
    gui_.set_run_state(viewer::panel::Error{"Failed to load simulation"});
    click("Run");
    EXPECT_TRUE(gui_.take_run_request());
}

TEST_F(Panel, CustomPathPreviewsEveryEditButNotAnEmptyPath) {
    choose("Custom file...");
    EXPECT_EQ(gui_.preset.kind, gui::Preset::Kind::CustomFile);
    EXPECT_FALSE(gui_.take_preview_request()) << "empty custom path";
    EXPECT_TRUE(std::holds_alternative<viewer::panel::Idle>(gui_.run_state));
    ASSERT_TRUE(shown("Path"));

    type("Path", "ab");
    EXPECT_EQ(gui_.preset.custom_path, "ab");
    EXPECT_EQ(gui_.take_preview_request(), "ab");
    EXPECT_TRUE(std::holds_alternative<viewer::panel::Preparing>(gui_.run_state));

    // The typed path survives another preset and comes back with the custom entry,
    // which does not preview again for the same text.
    gui_.set_deck_display(deck("ab"));
    choose("Kink (weak)");
    EXPECT_EQ(gui_.take_preview_request(), "data/instabilities/kink_weak.json");
    EXPECT_FALSE(shown("Path"));
    choose("Custom file...");
    EXPECT_EQ(gui_.take_preview_request(), "ab");
    choose("Custom file...");
    EXPECT_FALSE(gui_.take_preview_request());
}

TEST_F(Panel, SetDeckDisplayKeepsStatesOtherThanPreparing) {
    gui_.set_run_state(viewer::panel::Running{});
    gui_.set_deck_display(deck("b"));
    EXPECT_TRUE(std::holds_alternative<viewer::panel::Running>(gui_.run_state));
    gui_.set_run_state(viewer::panel::Error{"x"});
    gui_.set_deck_display(deck("b"));
    EXPECT_TRUE(std::holds_alternative<viewer::panel::Error>(gui_.run_state));
}

TEST_F(Panel, AHiddenPanelDrawsNothingAndAsksForNothing) {
    gui_.set_deck_display(deck("c"));
    gui_.visible = false;
    EXPECT_FALSE(shown("Run"));
    EXPECT_FALSE(ImGui::GetDrawData()->CmdListsCount > 0 && ImGui::GetDrawData()->TotalVtxCount > 0);
    EXPECT_FALSE(gui_.take_run_request());
    EXPECT_FALSE(gui_.take_preview_request());
    gui_.visible = true;
    EXPECT_TRUE(shown("Run"));
}

}  // namespace
