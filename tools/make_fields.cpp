// make_fields: writes the demo and preset field files (BFLD) into a data directory.
//
//   make_fields <data_dir>
//
// Every file is one of the analytic models of `tarvosk field make` (the formulas
// are in src/loaders/field/models.cpp and data/README.md) on the default grid:
// x in [-40, 40] mm (the beam axis), y in [-35, 35] mm, z in [-45, 45] mm, 82 x 72 x 92
// samples; the column models end smoothly inside that box.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "loaders/field/field_writer.hpp"
#include "loaders/field/models.hpp"

namespace fs = std::filesystem;

namespace {

struct Preset {
    const char* file;
    const char* model;
    std::vector<std::pair<std::string, std::string>> params;
};

const std::vector<Preset>& presets() {
    static const std::vector<Preset> list = {
        {"my_field.bfld", "slab", {}},
        {"instabilities/zpinch.bfld", "zpinch", {}},
        {"instabilities/sausage_weak.bfld", "sausage", {{"eps", "0.15"}}},
        {"instabilities/sausage_strong.bfld", "sausage", {{"eps", "0.5"}}},
        {"instabilities/kink_weak.bfld", "kink", {{"xi_mm", "0.5"}}},
        {"instabilities/kink_strong.bfld", "kink", {{"xi_mm", "2"}}},
        {"instabilities/mixed.bfld", "mixed", {}},
        {"corvane/wires.bfld", "wires", {}},
        {"corvane/stagnation_mild.bfld", "stagnation", {}},
        {"corvane/stagnation_strong.bfld", "stagnation", {{"core_radius_mm", "1"}, {"e0_MV_per_m", "50"}}},
    };
    return list;
}

void usage(std::FILE* out) {
    std::fprintf(out,
                 "make_fields — write the demo and preset field files\n"
                 "\n"
                 "Usage: make_fields <data_dir>\n"
                 "\n"
                 "Writes these files under <data_dir> (created as needed):\n");
    for (const Preset& p : presets()) std::fprintf(out, "  %-36s (field model %s)\n", p.file, p.model);
    std::fprintf(out, "\nTo make a field of your own: tarvosk field make MODEL -o FILE [--param k=v ...]\n");
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        }
    }
    if (argc != 2 || argv[1][0] == '-') {
        usage(stderr);
        return 2;
    }
    const fs::path dir = argv[1];
    for (const Preset& preset : presets()) {
        const fs::path path = dir / preset.file;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            std::fprintf(stderr, "make_fields: cannot create %s: %s\n", path.parent_path().c_str(),
                         ec.message().c_str());
            return 1;
        }
        auto field = tarvosk::loaders::field::make_model_field(preset.model, preset.params);
        if (!field) {
            std::fprintf(stderr, "make_fields: %s\n", field.error().report().c_str());
            return 1;
        }
        if (auto ok = tarvosk::loaders::field::write_field_file(path, *field); !ok) {
            std::fprintf(stderr, "make_fields: %s\n", ok.error().report().c_str());
            return 1;
        }
    }
    return 0;
}
