// The viewer's control panel: one floating window drawn with Dear ImGui every
// interactive frame. It picks a deck, shows its summary, edits the output
// directory, starts a run, follows its progress and asks for a PNG. It never acts
// on the engine or the files itself: it records requests that the viewer takes
// right after the UI pass, and the viewer reports back through the setters and
// the three counters.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "gui/presets.hpp"
#include "loaders/config/sim_config.hpp"
#include "scene/settings.hpp"

namespace tarvosk::viewer::panel {

using gui::Preset;

// The summary of one previewed deck.
struct DeckDisplay {
    std::string name;
    std::string field_path;
    std::string source_label;
    double energy_mev = 0.0;
    double dt_ps = 0.0;  // 0 when the time step is automatic
    bool dt_auto = true;
    std::uint32_t max_steps = 0;
    std::uint32_t particles = 0;
    std::optional<std::array<double, 3>> detector_center_mm;
    double detector_width_mm = 0.0;
    double detector_height_mm = 0.0;

    // From a loaded configuration and the path it was read from.
    static DeckDisplay from_config(const loaders::config::SimConfig& config,
                                   const std::filesystem::path& deck);
    // The grid rows (label, value), in order.
    std::array<std::array<std::string, 2>, 7> rows() const;
};

struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Preparing {
    bool operator==(const Preparing&) const = default;
};
struct Running {
    bool operator==(const Running&) const = default;
};
struct Complete {
    std::filesystem::path path;  // the run directory's root, or the viewer's output directory
    bool operator==(const Complete&) const = default;
};
// (Shadows tarvosk::Error inside this namespace: the panel's error state.)
struct Error {
    std::string text;  // the failure's top-level message
    bool operator==(const Error&) const = default;
};
using RunState = std::variant<Idle, Preparing, Running, Complete, Error>;

// Where the protons of a finished run went, counted as the run directory counts
// them: binned into the image, crossed the plane outside it, left the domain,
// used up max_steps.
struct Outcomes {
    std::uint64_t on_detector = 0;
    std::uint64_t off_detector = 0;
    std::uint64_t left_domain = 0;
    std::uint64_t out_of_steps = 0;
    bool operator==(const Outcomes&) const = default;
};

// A compact count: "999", "1.0k", "1000.0k", "1.00M".
std::string fmt_count(std::uint32_t n);
// The progress row: "{:.1}%  ({} / {})" with the saturating sum and a total of
// at least 1.
std::string progress_text(std::uint32_t hits, std::uint32_t exits, std::uint32_t total);

// The progress row from the share of the work done (steps as well as ended
// protons, as the batch progress line counts): "{:.1}%  ({} / {})" with the
// protons ended and the total.
std::string work_progress_text(double fraction, std::uint64_t finished, std::uint32_t total);

// What the panel sets in the 3-D scene: the field volume's transfer function and
// the proton tracks (how many the next run records, shown or not, coloured by
// deflection (0) or energy (1)).
struct SceneControls {
    scene::FieldTransfer field;
    bool tracks_visible = true;
    int track_count = 512;
    int track_coloring = 0;
    bool operator==(const SceneControls& o) const {
        return field.lo_t == o.field.lo_t && field.hi_t == o.field.hi_t &&
               field.log_scale == o.field.log_scale && field.opacity == o.field.opacity &&
               field.visible == o.field.visible && tracks_visible == o.tracks_visible &&
               track_count == o.track_count && track_coloring == o.track_coloring;
    }
};

// A panel item's rectangle on screen, in points.
struct ItemRect {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    bool operator==(const ItemRect&) const = default;
};

class Gui {
public:
    // Lays out the panel in the current ImGui frame when visible; nothing otherwise.
    void render();
    // A preview loaded: a fresh output directory "output/{name}_{unix seconds}",
    // the summary, and Preparing → Idle (any other state stays).
    void set_deck_display(DeckDisplay display);
    void set_run_state(RunState state) { run_state = std::move(state); }

    std::optional<std::string> take_preview_request() { return std::exchange(preview_request, std::nullopt); }
    std::optional<std::string> take_run_request() { return std::exchange(run_request, std::nullopt); }
    bool take_export_request() { return std::exchange(export_request, false); }
    // The scene controls, once after the user changed one.
    std::optional<SceneControls> take_scene_change() {
        if (!scene_changed) return std::nullopt;
        scene_changed = false;
        return scene;
    }

    // Where each item was laid out in the last frame, by its label (logged at
    // trace level under "tarvosk::gui" when it moves; UI automation reads it).
    const std::map<std::string, ItemRect>& item_rects() const { return item_rects_; }
    void clear_item_rects() { item_rects_.clear(); }

    std::optional<DeckDisplay> deck_display;
    RunState run_state = Idle{};
    std::string custom_path;
    std::string output_dir = "output/run";
    std::optional<std::string> preview_request;
    std::optional<std::string> run_request;
    Preset preset;
    std::uint32_t hits = 0;
    std::uint32_t exits = 0;
    std::uint32_t total = 0;
    // The share of the running push done (steps counted), from the run's
    // progress; below 0 until the first progress arrives.
    double progress = -1.0;
    SceneControls scene;
    bool scene_changed = false;
    // The last finished run's outcomes, shown under "Run complete".
    std::optional<Outcomes> outcomes;
    bool visible = true;
    bool export_request = false;

private:
    void deck_row();
    void summary();
    void actions();
    void run_section();
    void scene_section();
    void note_item(const std::string& label);

    std::map<std::string, ItemRect> item_rects_;
};

// Starts "xdg-open path" detached (never waited for); a failure to start is ignored.
void open_folder(const std::filesystem::path& path);

}  // namespace tarvosk::viewer::panel
