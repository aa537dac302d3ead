// Writes the GLSL declarations the shaders share with the host:
//  - the first output (layouts.glsl): the records and constants of the particle
//    push (src/physics/layouts.hpp);
//  - the second (scene.glsl): the parameter blocks of the viewer's scene shaders
//    (src/scene/settings.hpp) and the piecewise colormaps of the detector shader,
//    written from the control points the PNG output uses
//    (src/imaging/colormap_points.hpp).
// Every member's offset is computed from its GLSL type by the std430/std140 rules
// and compared with the C++ offset; any difference, or a record size that
// differs, fails the build.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imaging/colormap_points.hpp"
#include "physics/layouts.hpp"
#include "scene/settings.hpp"

namespace {

using tarvosk::physics::GlslField;
using tarvosk::physics::GlslRecord;

// Checks the record against the GLSL rules and returns its member declarations.
std::string members(const GlslRecord& record, bool as_struct, const char* separator) {
    if (const auto m = tarvosk::physics::glsl_layout_mismatch(record, as_struct)) {
        const auto name = [](std::string_view v) { return std::string(v); };
        if (m->unknown_type) {
            std::fprintf(stderr, "glsl_layouts: %s.%s: unknown GLSL type\n", name(record.name).c_str(),
                         name(m->member).c_str());
        } else if (m->member.empty()) {
            std::fprintf(stderr, "glsl_layouts: %s: GLSL size %zu, C++ size %zu\n", name(record.name).c_str(),
                         m->glsl_size, m->cpp_size);
        } else {
            std::fprintf(stderr, "glsl_layouts: %s.%s: GLSL offset %zu size %zu, C++ offset %zu size %zu\n",
                         name(record.name).c_str(), name(m->member).c_str(), m->glsl_offset, m->glsl_size,
                         m->cpp_offset, m->cpp_size);
        }
        std::exit(1);
    }
    std::string out;
    for (const GlslField& f : record.fields) {
        out += "    " + std::string(f.glsl_type) + " " + std::string(f.name) + ";" + separator;
    }
    return out;
}

// A float as the shortest GLSL literal that reads back to the same 32-bit float,
// with a decimal point or an exponent.
std::string float_literal(float v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, r.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string vec3_literal(const tarvosk::imaging::ColorControlPoint& p) {
    return "vec3(" + float_literal(p.r) + ", " + float_literal(p.g) + ", " + float_literal(p.b) + ")";
}

// A piecewise-linear colormap as a GLSL function: t clamped to [0, 1], segment i
// taken while t < x[i+1] (the last one beyond), mixed by (t - x[i]) / width[i] as
// in the C++ colormap.
std::string colormap_function(const tarvosk::imaging::GlslColormap& map) {
    const auto& p = map.points;
    if (p.size() < 2) {
        std::fprintf(stderr, "glsl_layouts: %s: a colormap needs two control points\n",
                     std::string(map.function).c_str());
        std::exit(1);
    }
    const auto segment = [&](std::size_t i) {
        const std::string t = p[i].x == 0.0f ? "t" : "(t - " + float_literal(p[i].x) + ")";
        return "mix(" + vec3_literal(p[i]) + ", " + vec3_literal(p[i + 1]) + ", " + t + " / " +
               float_literal(p[i].width) + ")";
    };
    std::string out = "vec3 " + std::string(map.function) + "(float t) {\n    t = clamp(t, 0.0, 1.0);\n";
    for (std::size_t i = 0; i + 2 < p.size(); ++i) {
        out += "    if (t < " + float_literal(p[i + 1].x) + ") return " + segment(i) + ";\n";
    }
    out += "    return " + segment(p.size() - 2) + ";\n}\n";
    return out;
}

// A constant as a GLSL literal: a float to nine significant digits (which read
// back to the same 32-bit float) with a decimal point or an exponent, a uint with
// the suffix u.
std::string literal(const tarvosk::physics::GlslConstant& c) {
    char buf[64];
    if (c.glsl_type == "float") {
        std::snprintf(buf, sizeof buf, "%.9g", c.value);
        std::string text = buf;
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        return text;
    }
    if (c.glsl_type == "uint") {
        std::snprintf(buf, sizeof buf, "%.0fu", c.value);
        return buf;
    }
    std::fprintf(stderr, "glsl_layouts: unknown constant type %.*s\n", int(c.glsl_type.size()),
                 c.glsl_type.data());
    std::exit(1);
}

// Writes through a temporary name and renames, so a parallel build never reads
// half a file.
bool write_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::perror(("glsl_layouts: " + path).c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: glsl_layouts LAYOUTS.glsl SCENE.glsl\n");
        return 1;
    }
    std::string text = "// Generated by tools/glsl_layouts from src/physics/layouts.hpp: do not edit.\n";
    for (const auto& c : tarvosk::physics::kGlslConstants) {
        text += "#define " + std::string(c.name) + " " + literal(c) + "\n";
    }
    for (const GlslRecord& r : tarvosk::physics::kGlslStructs) {
        text += "struct " + std::string(r.name) + " {\n" + members(r, true, "\n") + "};\n";
    }
    for (const GlslRecord& r : tarvosk::physics::kGlslBlocks) {
        std::string body = members(r, false, " \\\n");
        text += "#define " + std::string(r.name) + "_MEMBERS \\\n" + body + "\n";
    }

    std::string scene =
        "// Generated by tools/glsl_layouts from src/scene/settings.hpp and\n"
        "// src/imaging/colormap_points.hpp: do not edit.\n";
    for (const GlslRecord& r : tarvosk::scene::kSceneGlslBlocks) {
        scene += "#define " + std::string(r.name) + "_MEMBERS \\\n" + members(r, false, " \\\n") + "\n";
    }
    for (const auto& map : tarvosk::imaging::kGlslColormaps) scene += colormap_function(map);
    return write_file(argv[1], text) && write_file(argv[2], scene) ? 0 : 1;
}
