/*
 * Holds the decks `tarvosk init` can write, as raw string literals, and looks them up by preset
 * name. kDeckTemplates pairs each text with the field file its `[field] path` names and with the
 * `tarvosk field make` model and parameters that produce that file. find_deck_template scans that
 * table for an exact name, and deck_template hands back only the text. The texts and the table
 * have static storage, so every pointer and view returned here stays valid for the whole program.
 */
#include "loaders/config/deck_templates.hpp"

namespace tarvosk::loaders::config {

namespace {

// The default preset. The disk at x = −80 mm and the detector plane at x = 150 mm magnify an
// object at x = 0 by 230 / 80 = 2.875. The 12° cone reaches 230 × tan 12° ≈ 48.9 mm from the axis
// at the detector, inside the 70 mm half-width. 256 pixels over 140 mm make each about 0.55 mm. No
// text may contain the two characters )" in a row, since they end the raw literal. The `path`
// written here must stay equal to this entry's field_file in kDeckTemplates.
constexpr std::string_view kBlank =
    R"(# A tarvosk deck: point-projection proton radiography of a steering magnet, a
# starting point for an experiment of your own (replace the field file, then the
# source and the detector). Units: mm, MeV, ps unless a key says otherwise.
#   tarvosk explain deck.toml                  what a run would do, and its time step
#   tarvosk run deck.toml -o runs/first        run it; the figure is in runs/first/images
name = "my_experiment"              # the experiment's name, in the run's metadata and figure

[field]
# `tarvosk init -o DECK` writes the field file beside the deck; make it again with
#   tarvosk field make slab -o my_field.bfld   (tarvosk field make --help: the models)
path = "my_field.bfld"              # field grid file (BFLD), relative to this deck
scale_B = 1.0                       # factor on every B sample (the file holds tesla)
scale_E = 0.0                       # factor on every E sample (0: no electric field)

[source]
type = "disk"                       # parallel, pencil, point or disk
center_mm = [-80.0, 0.0, 0.0]       # centre of the emitting disk, mm
direction = [1.0, 0.0, 0.0]         # axis of the emission cone (any length)
radius_um = 40.0                    # radius of the emitting disk, µm
cone_half_angle_deg = 12.0          # half-angle of the emission cone, degrees
energy_MeV = 14.7                   # kinetic energy of a proton, MeV
energy_spread_percent = 5.0         # standard deviation of the energy, % of energy_MeV
seed = 1                            # random seed: the same seed gives the same protons
n_particles = 200000                # number of protons

[detector]
center_mm = [150.0, 0.0, 0.0]       # centre of the detector plane, mm
normal = [1.0, 0.0, 0.0]            # normal of the plane (any length)
up = [0.0, 1.0, 0.0]                # the image's y axis: this direction projected into the plane
width_mm = 140.0                    # width along the image's y axis, mm
height_mm = 140.0                   # height along the image's z axis, mm
pixels = [256, 256]                 # count image size, pixels along y and z

[numerics]
dt_ps = 2.0                         # time step, ps (leave out to have it chosen from the field)
max_steps = 5000                    # push steps a proton may take inside the field box

[render]
scale = "log"                       # count scaling of the images: linear, log or sqrt
colormap = "rcf"                    # rcf, scientific, grayscale, hot, inverted, viridis or cividis
exposure = 1.0                      # brightness factor of the images
quantity = "counts"                 # what the figure shows: counts, fluence (protons/mm²) or contrast (I/I₀ − 1)
axes = "detector"                   # figure axes in detector-plane or object-plane (magnification removed) mm

[output]
write_raw_counts = true             # counts/raw_counts.bin: protons per pixel (uint32)
write_processed_counts = true       # counts/processed_counts.bin: after the detector response (float32)
write_png = true                    # images/radiograph.png
write_figure = true                 # images/radiograph_figure.png: axes in mm and a colour bar
write_hdf5 = true                   # radiograph.h5: the counts with their axes, for scripts
write_hits = false                  # tables/hits.csv: one line per crossing of the detector plane
)";

// Every key this text writes, as in the other two, names a field of the deck records in deck.hpp.
// The [output] values spell out that header's default of every file but the hit table: write_hits
// is false and the rest are true. The 20 mm beam radius gives a 40 mm wide beam, which leaves 10
// mm on each side of the 60 mm detector. Each of its 256 pixels is about 0.23 mm.
constexpr std::string_view kZpinch =
    R"(# A tarvosk deck: a 14.7 MeV parallel proton beam crossing a 200 kA z-pinch
# side-on. The pinch's field pushes the protons out of a band around the column,
# which shows as a pale band between two bright caustic lines. Units: mm, MeV, ps
# unless a key says otherwise.
#   tarvosk explain deck.toml                  what a run would do, and its time step
#   tarvosk run deck.toml -o runs/zpinch       run it; the figure is in runs/zpinch/images
name = "zpinch"                     # the experiment's name, in the run's metadata and figure

[field]
# `tarvosk init zpinch -o DECK` writes the field file beside the deck; make it again with
#   tarvosk field make zpinch -o zpinch.bfld   (--param current_kA=100 for another current)
path = "zpinch.bfld"                # field grid file (BFLD), relative to this deck
scale_B = 1.0                       # factor on every B sample (the file holds tesla)
scale_E = 0.0                       # factor on every E sample (0: no electric field)

[source]
type = "parallel"                   # parallel, pencil, point or disk
direction = [1.0, 0.0, 0.0]         # beam direction (any length)
beam_radius_mm = 20.0               # radius of the beam, mm
source_distance_mm = 80.0           # the beam starts this far before the field centre, mm
energy_MeV = 14.7                   # kinetic energy of a proton, MeV
energy_spread_percent = 1.0         # standard deviation of the energy, % of energy_MeV
seed = 1                            # random seed: the same seed gives the same protons
n_particles = 200000                # number of protons

[detector]
center_mm = [150.0, 0.0, 0.0]       # centre of the detector plane, mm
normal = [1.0, 0.0, 0.0]            # normal of the plane (any length)
up = [0.0, 1.0, 0.0]                # the image's y axis: this direction projected into the plane
width_mm = 60.0                     # width along the image's y axis, mm
height_mm = 60.0                    # height along the image's z axis, mm
pixels = [256, 256]                 # count image size, pixels along y and z

[numerics]
dt_ps = 2.0                         # time step, ps (leave out to have it chosen from the field)
max_steps = 5000                    # push steps a proton may take inside the field box

[render]
scale = "log"                       # count scaling of the images: linear, log or sqrt
colormap = "rcf"                    # rcf, scientific, grayscale, hot, inverted, viridis or cividis
exposure = 1.0                      # brightness factor of the images
quantity = "counts"                 # what the figure shows: counts, fluence (protons/mm²) or contrast (I/I₀ − 1)
axes = "detector"                   # figure axes in detector-plane or object-plane (magnification removed) mm

[output]
write_raw_counts = true             # counts/raw_counts.bin: protons per pixel (uint32)
write_processed_counts = true       # counts/processed_counts.bin: after the detector response (float32)
write_png = true                    # images/radiograph.png
write_figure = true                 # images/radiograph_figure.png: axes in mm and a colour bar
write_hdf5 = true                   # radiograph.h5: the counts with their axes, for scripts
write_hits = false                  # tables/hits.csv: one line per crossing of the detector plane
)";

// The cone here is 10°, so it reaches 230 × tan 10° ≈ 40.6 mm from the axis at the detector,
// inside the 50 mm half-width. `up = [0, 0, 1]` makes the image's y axis follow world z, where the
// other two presets use world y. As in all three presets, dt_ps = 2 with max_steps = 5000 allows a
// proton at most 10 000 ps, or 10 ns, of pushing inside the field box.
constexpr std::string_view kKinkStrong =
    R"(# A tarvosk deck: point-projection proton radiography of a strongly kinked (m = 1)
# 200 kA pinch. Protons from a small disk 80 mm before the column fill a 10 degree
# cone; the detector 150 mm behind the column sees it magnified about 2.9 times,
# the column's axis running left to right. Units: mm, MeV, ps unless a key says
# otherwise.
#   tarvosk explain deck.toml                  what a run would do, and its time step
#   tarvosk run deck.toml -o runs/kink         run it; the figure is in runs/kink/images
name = "kink_strong"                # the experiment's name, in the run's metadata and figure

[field]
# `tarvosk init kink-strong -o DECK` writes the field file beside the deck; make it again with
#   tarvosk field make kink --param xi_mm=2 -o kink_strong.bfld
path = "kink_strong.bfld"           # field grid file (BFLD), relative to this deck
scale_B = 1.0                       # factor on every B sample (the file holds tesla)
scale_E = 0.0                       # factor on every E sample (0: no electric field)

[source]
type = "disk"                       # parallel, pencil, point or disk
center_mm = [-80.0, 0.0, 0.0]       # centre of the emitting disk, mm
direction = [1.0, 0.0, 0.0]         # axis of the emission cone (any length)
radius_um = 40.0                    # radius of the emitting disk, µm
cone_half_angle_deg = 10.0          # half-angle of the emission cone, degrees
energy_MeV = 14.7                   # kinetic energy of a proton, MeV
energy_spread_percent = 1.0         # standard deviation of the energy, % of energy_MeV
seed = 1                            # random seed: the same seed gives the same protons
n_particles = 200000                # number of protons

[detector]
center_mm = [150.0, 0.0, 0.0]       # centre of the detector plane, mm
normal = [1.0, 0.0, 0.0]            # normal of the plane (any length)
up = [0.0, 0.0, 1.0]                # the image's y axis: this direction projected into the plane
width_mm = 100.0                    # width along the image's y axis, mm
height_mm = 100.0                   # height along the image's z axis, mm
pixels = [256, 256]                 # count image size, pixels along y and z

[numerics]
dt_ps = 2.0                         # time step, ps (leave out to have it chosen from the field)
max_steps = 5000                    # push steps a proton may take inside the field box

[render]
scale = "log"                       # count scaling of the images: linear, log or sqrt
colormap = "rcf"                    # rcf, scientific, grayscale, hot, inverted, viridis or cividis
exposure = 1.0                      # brightness factor of the images
quantity = "counts"                 # what the figure shows: counts, fluence (protons/mm²) or contrast (I/I₀ − 1)
axes = "detector"                   # figure axes in detector-plane or object-plane (magnification removed) mm

[output]
write_raw_counts = true             # counts/raw_counts.bin: protons per pixel (uint32)
write_processed_counts = true       # counts/processed_counts.bin: after the detector response (float32)
write_png = true                    # images/radiograph.png
write_figure = true                 # images/radiograph_figure.png: axes in mm and a colour bar
write_hdf5 = true                   # radiograph.h5: the counts with their axes, for scripts
write_hits = false                  # tables/hits.csv: one line per crossing of the detector plane
)";

}  // namespace

// The order matches the header's list, with "blank" first. Each field_file must equal the `path`
// its text names, because `init -o` writes the field under that name beside the deck. An empty
// parameter list leaves the model's own defaults. The kink entry's {"xi_mm", "2"} matches the
// `--param xi_mm=2` that its deck's comment shows. The array is const but not constexpr, because
// field_params holds a std::vector of std::string.
const std::array<DeckTemplate, 3> kDeckTemplates = {{
    {"blank", kBlank, "my_field.bfld", "slab", {}},
    {"zpinch", kZpinch, "zpinch.bfld", "zpinch", {}},
    {"kink-strong", kKinkStrong, "kink_strong.bfld", "kink", {{"xi_mm", "2"}}},
}};

// A linear scan of the three entries in order. Names are compared as whole string_views, so
// "Zpinch", "kink_strong" or an empty name all give nullptr.
const DeckTemplate* find_deck_template(std::string_view name) {
    for (const auto& entry : kDeckTemplates) {
        // The address points into the static array, so the caller may keep it indefinitely and
        // must not free it.
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Returns a view of the literal itself, with no copy. Callers that also need the field file or
// model use find_deck_template instead.
std::optional<std::string_view> deck_template(std::string_view name) {
    if (const DeckTemplate* t = find_deck_template(name)) return t->text;
    return std::nullopt;
}

}  // namespace tarvosk::loaders::config
