// `tarvosk invert`: a radiograph in, the path-integrated field out, written as
// a directory like a run's (inversion.h5, a figure, metadata.json, log.txt,
// resolved_config.json and, with the round trip, check/). Everything is made
// in a hidden directory beside the output and moved into place only when
// complete, so a failed inversion leaves nothing at the output's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "inversion/input.hpp"
#include "inversion/prepare.hpp"

namespace tarvosk::inversion {

enum class Method { Linear, MongeAmpere };

// "linear", "monge-ampere".
std::string_view method_name(Method method);
Result<Method> parse_method(std::string_view name);

struct InvertRequest {
    InputOptions input;
    std::filesystem::path output;
    Method method = Method::MongeAmpere;
    PrepareOptions prepare;
    std::optional<std::string> reference;  // "analytic", a run directory or an image
    std::optional<std::filesystem::path> mask;
    bool check = false;
    std::uint64_t check_protons = 0;  // 0: as many as the input
    bool overwrite = false;
    std::vector<std::string> argv;  // the command line, for metadata.json
};

// What the command prints when it is done.
struct InvertSummary {
    std::string text;
    bool folded = false;
    std::optional<bool> check_consistent;
};

Result<InvertSummary> invert(const InvertRequest& request);

}  // namespace tarvosk::inversion
