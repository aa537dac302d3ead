#include "loaders/config/deck_templates.hpp"

namespace tarvosk::loaders::config {

namespace {

constexpr std::string_view kBlank = R"(name = "my_experiment"

[field]
path = "data/my_field.bfld"
scale_B = 1.0
scale_E = 0.0

[source]
type = "disk"
center_mm = [-80.0, 0.0, 0.0]
direction = [1.0, 0.0, 0.0]
radius_um = 40.0
energy_MeV = 14.7
energy_spread_percent = 5.0
cone_half_angle_deg = 0.0
n_particles = 1000000

[detector]
center_mm = [100.0, 0.0, 0.0]
normal = [1.0, 0.0, 0.0]
up = [0.0, 1.0, 0.0]
width_mm = 250.0
height_mm = 250.0
pixels = [1024, 1024]

[numerics]
integrator = "boris"
dt_ps = 1.0
max_steps = 10000

[render]
scale = "log"
colormap = "rcf"
exposure = 1.0

[output]
write_raw_counts = true
write_processed_counts = true
write_png = true
write_metadata = true
)";

constexpr std::string_view kZpinch = R"(name = "zpinch"

[field]
path = "data/instabilities/zpinch.bfld"
scale_B = 1.0
scale_E = 0.0

[source]
type = "parallel"
direction = [1.0, 0.0, 0.0]
beam_radius_mm = 30.0
source_distance_mm = 100.0
energy_MeV = 14.7
energy_spread_percent = 0.0
n_particles = 100000

[detector]
center_mm = [110.0, 0.0, 0.0]
normal = [1.0, 0.0, 0.0]
up = [0.0, 1.0, 0.0]
width_mm = 500.0
height_mm = 500.0
pixels = [512, 512]

[numerics]
integrator = "boris"
dt_ps = 1.0
max_steps = 20000

[render]
scale = "log"
colormap = "rcf"
exposure = 1.0

[output]
write_raw_counts = true
write_processed_counts = true
write_png = true
write_metadata = true
)";

constexpr std::string_view kKinkStrong = R"(name = "kink_strong"

[field]
path = "data/instabilities/kink_strong.bfld"
scale_B = 1.0
scale_E = 0.0

[source]
type = "disk"
center_mm = [-80.0, 0.0, 0.0]
direction = [1.0, 0.0, 0.0]
radius_um = 40.0
energy_MeV = 14.7
energy_spread_percent = 5.0
cone_half_angle_deg = 0.0
n_particles = 1000000

[detector]
center_mm = [100.0, 0.0, 0.0]
normal = [1.0, 0.0, 0.0]
up = [0.0, 0.0, 1.0]
width_mm = 250.0
height_mm = 250.0
pixels = [1024, 1024]

[numerics]
integrator = "boris"
dt_ps = 1.0
max_steps = 10000

[render]
scale = "log"
colormap = "rcf"
exposure = 1.0

[output]
write_raw_counts = true
write_processed_counts = true
write_png = true
write_metadata = true
)";

}  // namespace

const std::array<DeckTemplate, 3> kDeckTemplates = {{
    {"blank", kBlank},
    {"zpinch", kZpinch},
    {"kink-strong", kKinkStrong},
}};

std::optional<std::string_view> deck_template(std::string_view name) {
    for (const auto& entry : kDeckTemplates) {
        if (entry.name == name) return entry.text;
    }
    return std::nullopt;
}

}  // namespace tarvosk::loaders::config
