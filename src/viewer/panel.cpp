/*
 * Draws the viewer's control panel each frame with Dear ImGui and turns user input into pending
 * requests rather than acting on them. render lays out, in order, the deck picker, the deck
 * summary, the output directory field, the Run and Export buttons, the run status and the scene
 * controls. Which buttons are enabled and what the status area shows depends on the RunState
 * variant, which the viewer sets and the Run button moves to Preparing. After each widget,
 * note_item stores that widget's on-screen rectangle under a label, so it must come straight after
 * the ImGui call whose rectangle it reads. Formatting helpers for counts and progress, and a
 * detached folder opener, complete the file.
 */
#include "viewer/panel.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "common/format.hpp"
#include "common/log.hpp"

namespace tarvosk::viewer::panel {

namespace {

// Log target of the trace lines written when a panel item moves.
constexpr std::string_view kTarget = "tarvosk::gui";
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Clamps instead of wrapping: a = 4294967290 and b = 10 give kMax - b = 4294967285 < a, so the
// result is kMax, not 4.
std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) { return a > kMax - b ? kMax : a + b; }

// Emphasised text: the default font drawn twice, one pixel apart.
void strong_text(const char* text) {
    // Read before the text advances the cursor, so the second draw overlaps the first line, one
    // pixel to the right.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::TextUnformatted(text);
    ImGui::GetWindowDrawList()->AddText(ImVec2(pos.x + 1.0f, pos.y), ImGui::GetColorU32(ImGuiCol_Text), text);
}

// A turning arc one text line high.
void spinner() {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const float radius = size * 0.4f;
    const ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
    // The start angle grows by 6 radians per second; the arc covers 4.2 radians, less than a full
    // turn, so the gap makes the rotation visible.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + 4.2f, 20);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, std::max(1.0f, size * 0.15f));
}

// The padding is pushed before BeginTable and popped at once if the table is not shown, so callers
// pair end_grid only with a true return and the style stack stays balanced.
bool begin_grid(const char* id) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4.0f, 1.0f));
    const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
    if (!open) ImGui::PopStyleVar();
    return open;
}

void end_grid() {
    ImGui::EndTable();
    ImGui::PopStyleVar();
}

// Fills both columns of one row; valid only between a successful begin_grid and end_grid.
void grid_row(const std::string& label, const std::string& value) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(label.c_str());
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(value.c_str());
}

std::string shortest(double v) { return display(v); }

}  // namespace

// 999 stays "999", 1000 gives "1.0k", 999999 gives "1000.0k" (999.999 rounded to one decimal) and
// 1000000 gives "1.00M".
std::string fmt_count(std::uint32_t n) {
    if (n > 999999) return fixed(static_cast<double>(n) / 1000000.0, 2) + "M";
    if (n > 999) return fixed(static_cast<double>(n) / 1000.0, 1) + "k";
    return std::to_string(n);
}

// Hits 30, exits 20, total 200: done 50, p 25, giving "25.0%  (50 / 200)". A zero total divides by
// 1, so the percentage can then exceed 100.
std::string progress_text(std::uint32_t hits, std::uint32_t exits, std::uint32_t total) {
    const std::uint32_t done = saturating_sum(hits, exits);
    const std::uint32_t denominator = total == 0 ? 1 : total;
    const float p = static_cast<float>(done) * 100.0f / static_cast<float>(denominator);
    return fmt::format("{}%  ({} / {})", fixed(p, 1), fmt_count(done), fmt_count(denominator));
}

// A NaN or infinite fraction counts as 0 and the rest is clamped to [0, 1]; finished is capped to
// the 32-bit range before it is shown.
std::string work_progress_text(double fraction, std::uint64_t finished, std::uint32_t total) {
    const std::uint32_t done = static_cast<std::uint32_t>(std::min<std::uint64_t>(finished, kMax));
    const double f = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    return fmt::format("{}%  ({} / {})", fixed(100.0 * f, 1), fmt_count(done),
                       fmt_count(total == 0 ? 1 : total));
}

DeckDisplay DeckDisplay::from_config(const loaders::config::SimConfig& config,
                                     const std::filesystem::path& deck) {
    using namespace loaders::config;
    DeckDisplay d;
    const std::string stem = deck.stem().string();
    // A deck path with no stem still gets a name, which also feeds the output directory.
    d.name = stem.empty() ? "run" : stem;
    d.field_path = config.field_path.string();
    // The first three geometries are matched by type; every other alternative is labelled "disk
    // source".
    d.source_label = std::visit(
        [](const auto& g) -> std::string {
            using G = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<G, ParallelGeometry>) return "parallel beam";
            if constexpr (std::is_same_v<G, PencilGeometry>) return "pencil beam";
            if constexpr (std::is_same_v<G, PointGeometry>) return "point source";
            return "disk source";
        },
        config.source.geometry);
    d.energy_mev = config.source.particle_energy_mev;
    d.dt_auto = !config.dt_was_supplied;
    // Seconds times 1e12 gives picoseconds, e.g. 2e-12 s shows as 2.000 ps; an automatic step
    // keeps 0 and shows "auto" in rows().
    d.dt_ps = config.dt_was_supplied ? config.dt_s * 1e12 : 0.0;
    d.max_steps = config.max_steps;
    d.particles = config.source.n_particles;
    // Metres to millimetres; without a configured centre the field stays empty and rows() shows
    // "auto-pos".
    if (config.detector.center_m) {
        const auto& c = *config.detector.center_m;
        d.detector_center_mm = std::array<double, 3>{c[0] * 1000.0, c[1] * 1000.0, c[2] * 1000.0};
    }
    d.detector_width_mm = config.detector.width_m * 1000.0;
    d.detector_height_mm = config.detector.height_m * 1000.0;
    return d;
}

std::array<std::array<std::string, 2>, 7> DeckDisplay::rows() const {
    // Only the file name is shown; when the path has none (it ends in a separator, or is empty)
    // the whole path string is used.
    const std::string field_name = std::filesystem::path(field_path).filename().string();
    std::string detector;
    if (detector_center_mm) {
        const auto& c = *detector_center_mm;
        detector = fmt::format("({}, {}, {}) mm  {}\u00d7{} mm", shortest(c[0]), shortest(c[1]),
                               shortest(c[2]), shortest(detector_width_mm), shortest(detector_height_mm));
    } else {
        detector = fmt::format("{}\u00d7{} mm (auto-pos)", shortest(detector_width_mm),
                               shortest(detector_height_mm));
    }
    return {{
        {"Particles:", std::to_string(particles)},
        {"Energy:", fixed(energy_mev, 1) + " MeV"},
        {"dt:", dt_auto ? std::string("auto") : fixed(dt_ps, 3) + " ps"},
        {"Max steps:", std::to_string(max_steps)},
        {"Field:", field_name.empty() ? field_path : field_name},
        {"Source:", source_label},
        {"Detector:", detector},
    }};
}

void Gui::set_deck_display(DeckDisplay display) {
    // A clock reading before the epoch gives 0 seconds. The new directory replaces any text the
    // user typed into the output field.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long seconds =
        now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now).count();
    output_dir = fmt::format("output/{}_{}", display.name, seconds);
    deck_display = std::move(display);
    // Only a pending preview returns to Idle, so a preview that arrives late leaves a running,
    // complete or failed state as it was.
    if (std::holds_alternative<Preparing>(run_state)) run_state = Idle{};
}

void Gui::note_item(const std::string& label) {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 size = ImGui::GetItemRectSize();
    const ItemRect rect{min.x, min.y, size.x, size.y};
    // Inserts on first sight; the trace line fires only for a new label or a changed rectangle, so
    // a still layout logs nothing.
    auto [it, inserted] = item_rects_.try_emplace(label, rect);
    if (inserted || it->second != rect) {
        it->second = rect;
        log::trace(kTarget, "Panel item {} at ({}, {}) size {}x{}", debug(label), rect.x, rect.y, rect.width,
                   rect.height);
    }
}

void Gui::render() {
    if (!visible) return;
    // 300 points wide, at most 340, as tall as its contents.
    ImGui::SetNextWindowSizeConstraints(ImVec2(300.0f, 0.0f),
                                        ImVec2(340.0f, std::numeric_limits<float>::max()));
    // ImGui needs End even when Begin returns false.
    if (!ImGui::Begin("Proton Radiography", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::End();  // collapsed: nothing inside is laid out
        return;
    }
    // deck_row may replace preset; comparing with this copy detects a new choice. A preset without
    // a path, or with an empty one, leaves the summary and state untouched; otherwise the summary
    // is cleared and Preparing shows until set_deck_display arrives.
    const Preset before = preset;
    deck_row();
    if (preset != before) {
        // A different entry, or the custom file with different text.
        const std::optional<std::string> path = preset.config_path();
        if (path && !path->empty()) {
            deck_display.reset();
            run_state = Preparing{};
            preview_request = *path;
        }
    }
    summary();
    ImGui::Separator();
    ImGui::TextUnformatted("Output:");
    ImGui::SameLine();
    // Edits output_dir in place through the std::string overload; the Run button sends whatever it
    // holds.
    ImGui::InputText("##output", &output_dir);
    note_item("Output");
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    actions();
    run_section();
    scene_section();
    ImGui::End();
}

void Gui::scene_section() {
    ImGui::Separator();
    // Snapshot compared at the end of the section; any difference raises scene_changed, which
    // take_scene_change reports once and clears.
    const SceneControls before = scene;
    if (ImGui::CollapsingHeader("Field volume", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::Checkbox("Show field (V)", &scene.field.visible);
        note_item("Show field");
        ImGui::SameLine();
        if (ImGui::Checkbox("Log |B|", &scene.field.log_scale)) {
            // The linear axis starts at zero; the log axis three decades under the top.
            scene.field.lo_t = scene.field.log_scale ? scene.field.hi_t * 1e-3f : 0.0f;
        }
        note_item("Log |B|");
        // The sliders edit copies, so an invalid pair never reaches scene.field.
        float lo = scene.field.lo_t;
        float hi = scene.field.hi_t;
        const ImGuiSliderFlags flags = ImGuiSliderFlags_Logarithmic | ImGuiSliderFlags_AlwaysClamp;
        ImGui::SliderFloat("Low (T)", &lo, scene.field.log_scale ? 1e-6f : 0.0f, 100.0f, "%.3g", flags);
        note_item("Low (T)");
        ImGui::SliderFloat("High (T)", &hi, 1e-6f, 100.0f, "%.3g", flags);
        note_item("High (T)");
        // The window keeps low under high.
        if (hi > lo && (scene.field.log_scale ? lo > 0.0f : lo >= 0.0f)) {
            scene.field.lo_t = lo;
            scene.field.hi_t = hi;
        }
        ImGui::SliderFloat("Opacity", &scene.field.opacity, 0.02f, 0.9f, "%.2f",
                           ImGuiSliderFlags_AlwaysClamp);
        note_item("Opacity");
    }
    if (ImGui::CollapsingHeader("Proton tracks", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::Checkbox("Show tracks (T)", &scene.tracks_visible);
        note_item("Show tracks");
        static const char* const kColorings[] = {"Deflection", "Energy"};
        // Two items, matching the two names; the index is stored as track_coloring, 0 for
        // deflection and 1 for energy.
        ImGui::Combo("Colour by", &scene.track_coloring, kColorings, 2);
        note_item("Colour by");
        ImGui::InputInt("Tracks per run", &scene.track_count, 64, 256);
        // InputInt steps by 64, or 256 with the fast step, and can be typed past the range, hence
        // the clamp to 0..16384.
        scene.track_count = std::clamp(scene.track_count, 0, 16384);
        note_item("Tracks per run");
    }
    if (!(scene == before)) scene_changed = true;
}

void Gui::deck_row() {
    struct Choice {
        const char* heading;  // a label before the entry, or null
        Preset::Kind kind;
        const char* text;
    };
    // An entry with a heading opens a new labelled group just before it, separated from the one
    // above.
    static constexpr Choice kChoices[] = {
        {nullptr, Preset::Kind::ZPinch, "Z-Pinch"},
        {nullptr, Preset::Kind::SausageWeak, "Sausage (weak)"},
        {nullptr, Preset::Kind::SausageStrong, "Sausage (strong)"},
        {nullptr, Preset::Kind::KinkWeak, "Kink (weak)"},
        {nullptr, Preset::Kind::KinkStrong, "Kink (strong)"},
        {nullptr, Preset::Kind::MixedInstabilities, "Mixed instabilities"},
        {"CORVANE", Preset::Kind::CorvaneWires, "Wires"},
        {nullptr, Preset::Kind::CorvaneStagnationMild, "Stagnation (mild)"},
        {nullptr, Preset::Kind::CorvaneStagnationStrong, "Stagnation (strong)"},
        {nullptr, Preset::Kind::CorvaneStagnation3MeV, "Stagnation (3 MeV)"},
        {nullptr, Preset::Kind::CorvaneParallelBeam, "Parallel beam"},
    };
    ImGui::TextUnformatted("Deck:");
    ImGui::SameLine();
    // A deck file shows its name (the path is in the row below).
    const std::string face = preset.kind == Preset::Kind::CustomFile && !custom_path.empty()
                                 ? std::filesystem::path(custom_path).filename().string()
                                 : std::string(preset.label());
    const bool open = ImGui::BeginCombo("##deck", face.c_str(), ImGuiComboFlags_HeightLargest);
    note_item("Deck");
    if (open) {
        auto entry = [&](Preset::Kind kind, const char* text) {
            const bool selected = preset.kind == kind;
            if (ImGui::Selectable(text, selected)) {
                // Choosing the custom entry rebuilds it from the current path text; every other
                // entry carries no path.
                preset = kind == Preset::Kind::CustomFile ? Preset::custom(custom_path) : Preset{kind, {}};
            }
            note_item(text);
        };
        entry(Preset::Kind::None, "-- Select preset --");
        ImGui::Separator();
        ImGui::TextUnformatted("Instabilities");
        for (const Choice& c : kChoices) {
            if (c.heading) {
                ImGui::Separator();
                ImGui::TextUnformatted(c.heading);
            }
            entry(c.kind, c.text);
        }
        ImGui::Separator();
        entry(Preset::Kind::CustomFile, "Custom file...");
        ImGui::EndCombo();
    }
    if (preset.kind == Preset::Kind::CustomFile) {
        ImGui::TextUnformatted("Path:");
        ImGui::SameLine();
        // The path is taken when editing ends (Enter, or the field left), not
        // at every keystroke: a half-typed path is nothing to preview.
        ImGui::InputText("##path", &custom_path);
        // Reassigning the preset here is what render compares against its copy to start a preview.
        if (ImGui::IsItemDeactivatedAfterEdit()) preset = Preset::custom(custom_path);
        note_item("Path");
    }
}

void Gui::summary() {
    if (!deck_display) return;
    ImGui::Separator();
    strong_text("Deck");
    if (begin_grid("##deck_grid")) {
        for (const auto& [label, value] : deck_display->rows()) grid_row(label, value);
        end_grid();
    }
}

void Gui::actions() {
    // Running or preparing both count as busy: Run stays disabled until the state is Idle,
    // Complete or Error.
    const bool busy =
        std::holds_alternative<Preparing>(run_state) || std::holds_alternative<Running>(run_state);
    const bool enabled = deck_display.has_value() && !busy;
    ImGui::BeginDisabled(!enabled);
    if (ImGui::Button("Run")) {
        // A new run clears the previous counts and outcomes so its progress and results start from
        // zero.
        run_request = output_dir;
        run_state = Preparing{};
        hits = 0;
        exits = 0;
        outcomes.reset();
    }
    ImGui::EndDisabled();
    note_item("Run");
    // Export is offered only after a completed run.
    if (std::holds_alternative<Complete>(run_state)) {
        ImGui::SameLine();
        if (ImGui::Button("Export PNG")) export_request = true;
        note_item("Export PNG");
    }
}

void Gui::run_section() {
    if (std::holds_alternative<Preparing>(run_state)) {
        ImGui::Separator();
        spinner();
        ImGui::SameLine();
        ImGui::TextUnformatted("Preparing...");
    } else if (std::holds_alternative<Running>(run_state)) {
        ImGui::Separator();
        strong_text("Running");
        const std::uint32_t done = saturating_sum(hits, exits);
        const std::uint32_t denominator = total == 0 ? 1 : total;
        // The steps show the work before protons start to end.
        const double f =
            progress >= 0.0 ? progress : static_cast<double>(done) / static_cast<double>(denominator);
        // Width -FLT_MIN stretches the bar to the right edge; its overlay text is empty because
        // the grid rows carry the numbers.
        ImGui::ProgressBar(static_cast<float>(f), ImVec2(-std::numeric_limits<float>::min(), 0.0f), "");
        if (begin_grid("##run_grid")) {
            grid_row("Hits:", fmt_count(hits));
            grid_row("Exits:", fmt_count(exits));
            grid_row("Progress:", progress >= 0.0 ? work_progress_text(progress, done, total)
                                                  : progress_text(hits, exits, total));
            end_grid();
        }
    } else if (const auto* complete = std::get_if<Complete>(&run_state)) {
        ImGui::Separator();
        ImGui::TextColored(ImVec4(80.0f / 255.0f, 200.0f / 255.0f, 100.0f / 255.0f, 1.0f), "Run complete");
        const std::string path = complete->path.string();
        ImGui::TextUnformatted(path.c_str());
        // Outcomes stay empty until the viewer reports them, and then no grid is drawn.
        if (outcomes && begin_grid("##outcome_grid")) {
            grid_row("On detector:", std::to_string(outcomes->on_detector));
            grid_row("Off detector:", std::to_string(outcomes->off_detector));
            grid_row("Left domain:", std::to_string(outcomes->left_domain));
            grid_row("Out of steps:", std::to_string(outcomes->out_of_steps));
            end_grid();
        }
        if (ImGui::Button("Open folder")) open_folder(complete->path);
        note_item("Open folder");
        ImGui::SameLine();
        // Back to Idle re-enables Run and removes the Export, Open folder and Run again buttons.
        if (ImGui::Button("Run again")) run_state = Idle{};
        note_item("Run again");
    } else if (const auto* error = std::get_if<Error>(&run_state)) {
        ImGui::Separator();
        const std::string text = "Error: " + error->text;
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.0f, 0.0f, 1.0f));
        ImGui::TextWrapped("%s", text.c_str());
        ImGui::PopStyleColor();
    }
}

void open_folder(const std::filesystem::path& path) {
    const std::string arg = path.string();
    // A writable array because execvp's argument list takes non-const char pointers.
    char program[] = "xdg-open";
    char* const argv[] = {program, const_cast<char*>(arg.c_str()), nullptr};
    // Two forks: the middle child exits at once and is reaped here, so the opener
    // is never waited for and leaves no zombie behind.
    const pid_t child = fork();
    // A failed fork opens nothing and reports nothing.
    if (child < 0) return;
    if (child == 0) {
        // The grandchild runs the opener and is orphaned when the middle child exits; _exit skips
        // the parent's atexit handlers and stdio flushes, and 127 marks an exec failure.
        if (fork() == 0) {
            execvp(program, argv);
            _exit(127);
        }
        _exit(0);
    }
    int status = 0;
    (void)waitpid(child, &status, 0);
}

}  // namespace tarvosk::viewer::panel
