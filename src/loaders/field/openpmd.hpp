// Fields from openPMD HDF5 output (particle-in-cell and other mesh codes).
//
// An openPMD file carries the root attributes "openPMD" (the standard's
// version), "basePath" ("/data/%T/"), "meshesPath" ("meshes/", some codes
// "fields/"), "iterationEncoding" ("fileBased": one iteration per file, the
// files named by "iterationFormat" such as "data_%T.h5"; "groupBased": every
// iteration a group /data/<iteration>/ of one file). Under an iteration's
// meshes group the magnetic field is a vector record B (components x, y, z) or
// three scalar records Bx, By, Bz; the electric field likewise E or Ex, Ey, Ez.
//
// Every component is a 3-D dataset or a constant (a group with attributes
// "value" and "shape"). A record says where its samples are: "geometry" (only
// "cartesian" is read), "axisLabels" (which of x, y, z each dataset index is;
// with "dataOrder" "F" the labels and every per-axis attribute list the axes
// fastest index first, so they are reversed against the HDF5 dimensions),
// "gridSpacing" and "gridGlobalOffset" in grid units times "gridUnitSI" (one
// factor, or one per axis) metres. Sample (i, j, k) of a component lies at
// offset + ((i, j, k) + position) · spacing, "position" being the component's
// place within the cell in [0, 1): 0 on the node, 0.5 half a cell on (a Yee
// grid staggers B and E this way). Values are file units times the
// component's "unitSI"; the record's "unitDimension" (powers of L, M, T, I, θ,
// N, J) must be that of tesla for B, (0, 1, −2, −1, 0, 0, 0), and of V/m for E,
// (1, 1, −3, −1, 0, 0, 0).
//
// Import: every component is interpolated linearly along each axis where it is
// staggered onto the nodes offset + (i, j, k) · spacing, which become the
// vertex-centred grid of a FieldData. Only nodes where every component has a
// sample on both sides are kept, so a component staggered along an axis costs
// the first node there. A subvolume (in metres) and a stride choose among those
// nodes, and only the samples they need are read, one slab at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "loaders/field/field_data.hpp"

namespace tarvosk::loaders::field::openpmd {

// The dimensions of tesla and of V/m in openPMD's unitDimension order
// (length, mass, time, current, temperature, amount, luminous intensity).
inline constexpr std::array<double, 7> kTeslaDimension{0, 1, -2, -1, 0, 0, 0};
inline constexpr std::array<double, 7> kVoltPerMetreDimension{1, 1, -3, -1, 0, 0, 0};

// Whether the file starts with the HDF5 signature (at 0, 512, 1024, ... for a
// file with a user block). Unreadable files are not HDF5.
bool is_hdf5_file(const std::filesystem::path& path);

// Whether the file name holds an iteration placeholder, %T or %0<n>T: the
// pattern of a file-based series ("diags/data_%T.h5").
bool is_series_pattern(const std::filesystem::path& path);

// Whether `path` is an HDF5 file whose root group carries the attribute "openPMD".
bool is_openpmd_file(const std::filesystem::path& path);

// One iteration of a series and the file that holds it.
struct IterationRef {
    std::uint64_t number = 0;
    std::filesystem::path file;
};

// What a series' root attributes say, and its iterations.
struct Series {
    std::filesystem::path path;                   // as given: a file, or a file-based pattern with %T
    std::string version;                          // "openPMD", e.g. "1.1.0"
    std::string software;                         // "software" and "softwareVersion", or empty
    std::string encoding;                         // "fileBased" or "groupBased"
    std::string iteration_format;                 // "data_%T.h5" or "/data/%T/"
    std::string base_path;                        // "/data/%T/"
    std::string meshes_path;                      // "meshes/", "fields/", ... (empty: no meshes)
    std::vector<IterationRef> iterations;         // ascending
    std::optional<std::uint64_t> file_iteration;  // the iteration of the file given, for a file-based series
};

// One component of a field record.
struct Component {
    std::string name;                        // "x" of B, or "Bx"
    std::string where;                       // its HDF5 path, "/data/100/meshes/B/x"
    bool constant = false;                   // a "value" + "shape" group instead of a dataset
    double constant_value = 0.0;             // file units, when constant
    std::string type;                        // "float32", "float64", "int16", ... ("constant")
    std::array<std::uint64_t, 3> samples{};  // samples along x, y, z
    std::array<double, 3> position{};        // in-cell position along x, y, z, in [0, 1)
    double unit_si = 1.0;
    std::array<std::uint64_t, 3> dims{};  // the dataset's dimensions, slowest first
};

// A field record (B or E): one vector record, or three scalar ones.
struct Record {
    std::string name;                      // "B", or "Bx/By/Bz"
    std::string where;                     // its HDF5 path (the first component's for scalar records)
    std::string geometry;                  // "cartesian"
    std::string data_order;                // "C" or "F" ("C" when the file does not say)
    std::vector<std::string> axis_labels;  // as stored
    std::array<int, 3> axis_of_dim{};      // dataset dimension d (slowest first) -> 0 x, 1 y, 2 z
    std::array<double, 3> spacing_m{};     // x, y, z
    std::array<double, 3> offset_m{};      // x, y, z: the first node
    std::array<double, 3> grid_unit_si{};  // x, y, z
    std::array<double, 7> unit_dimension{};
    std::array<Component, 3> components;  // x, y, z

    bool staggered() const;
};

// The nodes along one axis: `count` nodes from node `first`, every `stride`-th.
struct AxisNodes {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t stride = 1;
};

// Which part of a series to read.
struct ReadOptions {
    std::optional<std::uint64_t> iteration;            // default: the only one
    std::optional<std::array<double, 6>> subvolume_m;  // x0, x1, y0, y1, z0, z1 (±inf: open)
    std::uint32_t stride = 1;                          // every k-th node
};

// Everything a read will do, found from the metadata alone.
struct FieldPlan {
    std::filesystem::path file;  // the HDF5 file that holds the iteration
    std::uint64_t iteration = 0;
    std::optional<double> time_s;           // the iteration's time, when the file gives it
    std::string meshes_where;               // "/data/100/meshes/"
    std::vector<std::string> mesh_records;  // every record under it
    Record b;
    std::optional<Record> e;
    std::array<AxisNodes, 3> available;  // the nodes every component covers (stride 1)
    std::array<AxisNodes, 3> nodes;      // the nodes read
    std::array<double, 6> bounds_m{};    // the box of the nodes read
    std::uint64_t field_bytes = 0;       // what the FieldData will hold (12 bytes per node per field)
};

// Reads the root attributes and finds the iterations. `path` is an openPMD file,
// or a file-based pattern whose file name holds %T (or %0<n>T).
Result<Series> open_series(const std::filesystem::path& path);

// Chooses the iteration, reads and checks the field records, and works out the
// nodes to read; reads no field data.
Result<FieldPlan> plan_field(const Series& series, const ReadOptions& options);

// Refuses a plan whose field would not fit: more than the memory available, or
// more samples than a field file holds (3·N < 2^32). The message names the bytes
// and the options that read less.
Result<void> check_fits(const FieldPlan& plan);

// Reads the planned nodes: B (and E) in tesla (V/m), interpolated to the nodes.
Result<FieldData> read_field(const FieldPlan& plan);

// "Failed to read openPMD field: <path>": the context of every error above.
Error in_file(Error error, const std::filesystem::path& path);

}  // namespace tarvosk::loaders::field::openpmd
