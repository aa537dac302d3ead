#include "common/h5.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/file_io.hpp"
#include "common/format.hpp"

namespace tarvosk::h5 {

void quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

Error error(std::string_view what) {
    std::string detail;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_DOWNWARD,
        [](unsigned, const H5E_error2_t* e, void* data) -> herr_t {
            auto* out = static_cast<std::string*>(data);
            if (out->empty() && e->desc) *out = e->desc;
            return 0;
        },
        &detail);
    H5Eclear2(H5E_DEFAULT);
    Error e(detail.empty() ? "HDF5 library error" : detail);
    return std::move(e).context(std::string(what));
}

Result<Handle> open_read_only(const std::filesystem::path& path) {
    quiet();
    if (auto file = open_regular_file(path); !file) return fail(std::move(file.error()));
    Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    if (access.ok()) H5Pset_file_locking(access.get(), false, true);
    Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.ok() ? access.get() : H5P_DEFAULT), H5Fclose);
    if (!file.ok()) return fail(error("not an HDF5 file, or one the HDF5 library cannot read"));
    return file;
}

ObjectKind object_kind(hid_t location, const std::string& path) {
    // H5Lexists wants every link before the last to exist: walk them in turn.
    // Only hard and soft links are followed; an external link would reach into
    // another file.
    std::size_t from = path.starts_with('/') ? 1 : 0;
    while (true) {
        const std::size_t slash = path.find('/', from);
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && prefix != "/") {
            if (H5Lexists(location, prefix.c_str(), H5P_DEFAULT) <= 0) {
                H5Eclear2(H5E_DEFAULT);
                return ObjectKind::Missing;
            }
            H5L_info_t link{};
            if (H5Lget_info(location, prefix.c_str(), &link, H5P_DEFAULT) < 0) {
                H5Eclear2(H5E_DEFAULT);
                return ObjectKind::Missing;
            }
            if (link.type != H5L_TYPE_HARD && link.type != H5L_TYPE_SOFT) return ObjectKind::Other;
        }
        if (slash == std::string::npos || slash + 1 >= path.size()) break;
        from = slash + 1;
    }
    Handle object(H5Oopen(location, path.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object.ok()) {
        H5Eclear2(H5E_DEFAULT);
        return ObjectKind::Missing;
    }
    switch (H5Iget_type(object.get())) {
        case H5I_GROUP:
            return ObjectKind::Group;
        case H5I_DATASET:
            return ObjectKind::Dataset;
        default:
            return ObjectKind::Other;
    }
}

bool has_attribute(hid_t object, const char* name) {
    const htri_t exists = H5Aexists(object, name);
    if (exists < 0) H5Eclear2(H5E_DEFAULT);
    return exists > 0;
}

namespace {

std::unexpected<Error> attribute_problem(std::string_view where, const char* name, std::string problem) {
    return fail(fmt::format("attribute {} of {}: {}", name, where, problem));
}

struct OpenAttribute {
    Handle attribute;
    Handle type;
    Handle space;
    std::size_t count = 0;  // elements: 1 for a scalar
};

// Opens an attribute that must be a scalar or a 1-D array of at most
// kMaxAttributeElements elements.
Result<OpenAttribute> open_attribute(hid_t object, std::string_view where, const char* name) {
    if (!has_attribute(object, name)) return attribute_problem(where, name, "missing");
    OpenAttribute a;
    a.attribute = Handle(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    if (!a.attribute.ok()) return fail(error(fmt::format("attribute {} of {}: cannot open it", name, where)));
    a.type = Handle(H5Aget_type(a.attribute.get()), H5Tclose);
    a.space = Handle(H5Aget_space(a.attribute.get()), H5Sclose);
    if (!a.type.ok() || !a.space.ok()) {
        return fail(error(fmt::format("attribute {} of {}: cannot read its type", name, where)));
    }
    const int rank = H5Sget_simple_extent_ndims(a.space.get());
    const H5S_class_t space_class = H5Sget_simple_extent_type(a.space.get());
    if (space_class == H5S_NULL) return attribute_problem(where, name, "empty");
    if (rank < 0 || rank > 1) {
        return attribute_problem(where, name,
                                 fmt::format("a {}-dimensional array, expected a value or a list", rank));
    }
    hsize_t n = 1;
    if (rank == 1) H5Sget_simple_extent_dims(a.space.get(), &n, nullptr);
    if (n == 0) return attribute_problem(where, name, "an empty list");
    if (n > kMaxAttributeElements) {
        return attribute_problem(
            where, name, fmt::format("{} elements, more than the {} we read", n, kMaxAttributeElements));
    }
    a.count = static_cast<std::size_t>(n);
    return a;
}

std::string trim_padding(std::string text) {
    // Fixed-length strings come padded with NULs or spaces.
    const auto end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

Result<std::vector<std::string>> read_strings(const OpenAttribute& a, std::string_view where,
                                              const char* name) {
    if (H5Tget_class(a.type.get()) != H5T_STRING) return attribute_problem(where, name, "not text");
    std::vector<std::string> out;
    const htri_t variable = H5Tis_variable_str(a.type.get());
    if (variable < 0)
        return fail(error(fmt::format("attribute {} of {}: cannot read its type", name, where)));
    if (variable > 0) {
        Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(memory.get(), H5T_VARIABLE);
        H5Tset_cset(memory.get(), H5Tget_cset(a.type.get()));
        std::vector<char*> texts(a.count, nullptr);
        if (H5Aread(a.attribute.get(), memory.get(), texts.data()) < 0) {
            return fail(error(fmt::format("attribute {} of {}: cannot read it", name, where)));
        }
        bool too_long = false;
        for (char* t : texts) {
            const std::size_t length = t ? strnlen(t, kMaxAttributeText + 1) : 0;
            too_long = too_long || length > kMaxAttributeText;
            out.push_back(trim_padding(std::string(t ? t : "", std::min(length, kMaxAttributeText))));
        }
        H5Dvlen_reclaim(memory.get(), a.space.get(), H5P_DEFAULT, texts.data());
        if (too_long) {
            return attribute_problem(where, name,
                                     fmt::format("longer than the {} bytes we read", kMaxAttributeText));
        }
        return out;
    }
    const std::size_t size = H5Tget_size(a.type.get());
    if (size == 0 || size > kMaxAttributeText) {
        return attribute_problem(where, name,
                                 fmt::format("text of {} bytes, expected 1 to {}", size, kMaxAttributeText));
    }
    Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(memory.get(), size);
    H5Tset_strpad(memory.get(), H5T_STR_NULLPAD);
    std::vector<char> bytes(size * a.count, '\0');
    if (H5Aread(a.attribute.get(), memory.get(), bytes.data()) < 0) {
        return fail(error(fmt::format("attribute {} of {}: cannot read it", name, where)));
    }
    for (std::size_t i = 0; i < a.count; ++i)
        out.push_back(trim_padding(std::string(bytes.data() + i * size, size)));
    return out;
}

}  // namespace

Result<std::string> string_attribute(hid_t object, std::string_view where, const char* name) {
    auto a = open_attribute(object, where, name);
    if (!a) return fail(std::move(a.error()));
    if (a->count != 1)
        return attribute_problem(where, name, fmt::format("a list of {}, expected one text", a->count));
    auto texts = read_strings(*a, where, name);
    if (!texts) return fail(std::move(texts.error()));
    return std::move(texts->front());
}

Result<std::vector<std::string>> string_list_attribute(hid_t object, std::string_view where,
                                                       const char* name) {
    auto a = open_attribute(object, where, name);
    if (!a) return fail(std::move(a.error()));
    return read_strings(*a, where, name);
}

Result<std::vector<double>> number_attribute(hid_t object, std::string_view where, const char* name) {
    auto a = open_attribute(object, where, name);
    if (!a) return fail(std::move(a.error()));
    const H5T_class_t type_class = H5Tget_class(a->type.get());
    if (type_class != H5T_INTEGER && type_class != H5T_FLOAT) {
        return attribute_problem(where, name,
                                 type_class == H5T_STRING ? "text, expected a number" : "not a number");
    }
    std::vector<double> values(a->count, 0.0);
    if (H5Aread(a->attribute.get(), H5T_NATIVE_DOUBLE, values.data()) < 0) {
        return fail(error(fmt::format("attribute {} of {}: cannot read it", name, where)));
    }
    return values;
}

Result<std::vector<std::string>> member_names(hid_t group, std::string_view where, std::size_t limit) {
    struct Collect {
        std::vector<std::string> names;
        std::size_t limit;
    } collect{{}, limit};
    hsize_t index = 0;
    const herr_t r = H5Literate(
        group, H5_INDEX_NAME, H5_ITER_INC, &index,
        [](hid_t, const char* member, const H5L_info_t*, void* data) -> herr_t {
            auto* c = static_cast<Collect*>(data);
            if (c->names.size() >= c->limit) return 1;  // stop: too many
            c->names.emplace_back(member, strnlen(member, kMaxAttributeText));
            return 0;
        },
        &collect);
    if (r < 0) return fail(error(fmt::format("cannot list the members of {}", where)));
    if (r > 0) return fail(fmt::format("{} has more than {} members", where, limit));
    return std::move(collect.names);
}

}  // namespace tarvosk::h5
