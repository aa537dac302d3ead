// Analytic field models sampled onto a BFLD grid: the current-carrying plasma
// columns of the demo data (z-pinch, sausage and kink instabilities, wire
// arrays, stagnation), a uniform field and a steering slab. `tarvosk field make`
// and the demo-data tool share them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "loaders/field/field_data.hpp"

namespace tarvosk::loaders::field {

struct ModelParam {
    std::string_view name;
    double value;  // the default
    std::string_view meaning;
};

struct FieldModel {
    std::string_view name;
    std::string_view summary;
    std::vector<ModelParam> params;  // the model's own parameters
};

// The grid parameters every model takes (nx, ny, nz and the box half-sizes in mm).
std::span<const ModelParam> grid_params();

// Every model, in the order the help lists them.
const std::vector<FieldModel>& field_models();

// Samples a model on its grid. `params` are (name, value text) pairs that
// replace defaults; an unknown model, unknown parameter or a value that is not
// a finite number (or, for the grid sizes, an integer from 2 to 2048) fails.
Result<FieldData> make_model_field(std::string_view model,
                                   std::span<const std::pair<std::string, std::string>> params);

}  // namespace tarvosk::loaders::field
