// Field files: the BFLD reader's checks and messages, the separate E file, the
// magnitude ranges, the scale rule and the diagnostics.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "loaders/field/field_data.hpp"
#include "loaders/field/field_stats.hpp"
#include "loaders/field/field_writer.hpp"
#include "loaders/field/models.hpp"
#include "support/log_capture.hpp"

using namespace tarvosk;
using namespace tarvosk::loaders::field;
namespace fs = std::filesystem;

namespace {

// Describes one test file's header. The defaults give a version-1 file with a 1x1x1 grid and a
// small box around the origin, and each test edits only the fields it needs.
struct Header {
    std::string magic = "BFLD";
    std::uint32_t version = 1;
    std::uint32_t nx = 1, ny = 1, nz = 1;
    std::array<float, 6> bounds = {-0.01f, 0.01f, -0.02f, 0.02f, -0.03f, 0.03f};
};

// Appends the raw bytes of v in host byte order, with no conversion.
template <typename T>
void put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

// Builds a whole file image: the header, then the samples exactly as given. The sample count is
// never checked against the grid, so tests can build files that are short, long or empty on
// purpose.
std::string file_bytes(const Header& h, const std::vector<float>& data) {
    // Only the first four characters become the magic, so a longer string is cut to the four-byte
    // field.
    std::string out = h.magic.substr(0, 4);
    put(out, h.version);
    put(out, h.nx);
    put(out, h.ny);
    put(out, h.nz);
    for (float b : h.bounds) put(out, b);
    // Pads the header to 64 bytes: 4 magic, 4 version, 3x4 grid, 6x4 bounds, then these 20 zero
    // bytes.
    out.append(20, '\0');
    for (float v : data) put(out, v);
    return out;
}

// Gives each test its own scratch directory, which SetUp creates and TearDown deletes with
// everything in it.
class FieldFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and different tests from sharing
        // files.
        dir_ = fs::temp_directory_path() / ("tarvosk_field_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes bytes to a file in the scratch directory and returns its path. A file of the same
    // name is overwritten, so cases in a loop may reuse one name.
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return p;
    }
    fs::path write(const std::string& name, const Header& h, const std::vector<float>& data) {
        return write(name, file_bytes(h, data));
    }

    fs::path dir_;
};

// Fills the vector with start, start+1, ... so that each sample's value gives its position, which
// the ordering tests check.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + float(i);
    return v;
}

}  // namespace

// A NaN or infinite sample is refused at load, naming the file, how many values
// are bad and where the first one is (block, value index, grid point).
TEST_F(FieldFiles, NonFiniteSamplesAreRefused) {
    // Version 2 on a 2x2x1 grid: 4 points, 12 floats per block, 24 in all. B is floats 0-11 and E
    // is floats 12-23.
    Header h;
    h.version = 2;
    h.nx = 2;
    h.ny = 2;
    std::vector<float> both = ramp(24);
    // Float 7 of B is point 2 (7 / 3), component 1 (7 % 3). With nx=2, point 2 is i=0, j=1, which
    // is the position the message reports.
    both[7] = std::nanf("");
    // The second bad value, value 5 of E. It only raises the count to 2, because the B value comes
    // first.
    both[12 + 5] = -INFINITY;
    std::vector<float> e_only = ramp(24);
    // Value 3 of the E block is point 1, component x, which is i=1, j=0.
    e_only[12 + 3] = INFINITY;
    const struct {
        std::vector<float> data;
        std::string detail;
    } cases[] = {
        {both,
         "holds 2 non-finite sample values (NaN or infinity); the first is value 7 of the B block (grid "
         "point "
         "i=0, j=1, k=0, component y)"},
        {e_only,
         "holds 1 non-finite sample value (NaN or infinity); the first is value 3 of the E block (grid point "
         "i=1, j=0, k=0, component x)"},
    };
    // Each case overwrites the same file name, so the loader only ever sees the current case's
    // bytes.
    for (const auto& c : cases) {
        const auto p = write("bad.bfld", h, c.data);
        auto r = FieldData::load(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().report(), "Field file " + debug(p) + " " + c.detail);
    }
}

TEST_F(FieldFiles, MalformedFilesFailWithTheirMessages) {
    // The magic's four bytes show up in the message as decimal byte values.
    Header bad_magic;
    bad_magic.magic = std::string("PK\x03\x04", 4);
    Header v3;
    v3.version = 3;
    Header empty_grid;
    empty_grid.nx = 0;
    empty_grid.ny = 4;
    empty_grid.nz = 4;
    // Version 2 with nx=2 needs 6 floats per block, 12 in all, so 64 + 48 = 112 bytes.
    Header v2 = Header{};
    v2.version = 2;
    v2.nx = 2;
    Header huge;
    // 3 * 65536 * 65536 = 12884901888 values per block, which is not below 2^32, so the grid is
    // refused before its size is compared with the file's.
    huge.nx = 65536;
    huge.ny = 65536;
    huge.nz = 1;
    Header just_fits;  // 3 * 1431655765 = 4294967295: passes the size check, then the file is short
    // The expected size is 64 + 4 * 4294967295 = 17179869244 bytes. It is computed without
    // wrapping, then compared with the file's 76 bytes.
    just_fits.nx = 1431655765;

    struct Case {
        const char* name;
        std::string bytes;
        // The message to expect, in which "{path}" is replaced by the path in double quotes.
        // Messages without the token are compared as they are.
        std::string message;  // "{path}" stands for the file's path in debug form
    };
    // The common start of every size-mismatch message.
    const std::string sizes = "Field file {path} is ";
    const Case cases[] = {
        {"magic", file_bytes(bad_magic, ramp(3)),
         "Invalid field file magic (expected BFLD, got [80, 75, 3, 4])"},
        {"version3", file_bytes(v3, ramp(3)), "Unsupported field format version: 3 (expected 1 or 2)"},
        {"zero", file_bytes(empty_grid, {}), "Field has zero voxels (nx=0, ny=4, nz=4)"},
        {"one_float_short", file_bytes(Header{}, ramp(2)),
         sizes + "72 bytes, but its header (version 1, grid 1x1x1, 1 block of 32-bit floats) says 76 bytes: "
                 "the file is truncated"},
        {"short_header", file_bytes(Header{}, {}).substr(0, 63),
         "Field file {path} is truncated: 63 bytes, shorter than its 64-byte header"},
        {"empty", "", "Field file {path} is truncated: 0 bytes, shorter than its 64-byte header"},
        {"v2_e_short", file_bytes(v2, ramp(11)),
         sizes +
             "108 bytes, but its header (version 2, grid 2x1x1, 2 blocks of 32-bit floats) says 112 bytes: "
             "the file is truncated"},
        // A float64 file read by its float32 header: twice the data.
        {"float64", file_bytes(v2, ramp(24)),
         sizes +
             "160 bytes, but its header (version 2, grid 2x1x1, 2 blocks of 32-bit floats) says 112 bytes: "
             "was it written as float64?"},
        {"one_trailing_byte", file_bytes(Header{}, ramp(3)) + "x",
         sizes + "77 bytes, but its header (version 1, grid 1x1x1, 1 block of 32-bit floats) says 76 bytes: "
                 "was it written as float64?"},
        {"huge", file_bytes(huge, {}),
         "Field grid 65536x65536x1 is too large: 3*nx*ny*nz must stay below 2^32 (4294967296) values per "
         "block"},
        // Refused from its size alone, before 17 GB are asked for.
        {"just_fits", file_bytes(just_fits, ramp(3)),
         sizes + "76 bytes, but its header (version 1, grid 1431655765x1x1, 1 block of 32-bit floats) says "
                 "17179869244 bytes: the file is truncated"},
    };
    // ASSERT_FALSE stops the whole test at the first case that loads, and the name tells which one
    // it was.
    for (const auto& c : cases) {
        const fs::path p = write(c.name, c.bytes);
        auto r = FieldData::load(p);
        ASSERT_FALSE(r.has_value()) << c.name;
        std::string want = c.message;
        // Only the first "{path}" is replaced, which is enough because no message names the path
        // twice.
        if (auto at = want.find("{path}"); at != std::string::npos)
            want.replace(at, 6, "\"" + p.string() + "\"");
        EXPECT_EQ(r.error().report(), want) << c.name;
    }
}

// A box that is empty, inverted or not finite on any axis has no cell size: it
// is refused by the loader and by the header check, naming the axis and bounds.
TEST_F(FieldFiles, BoundsMustSpanAFiniteBox) {
    // In each case exactly one axis is bad, so the axis named in the message is the only one it
    // could be.
    const float nan = std::nanf(""), inf = INFINITY;
    const struct {
        std::array<float, 6> bounds;
        const char* message;
    } cases[] = {
        {{0.01f, -0.01f, -0.02f, 0.02f, -0.03f, 0.03f},
         "Invalid field bounds on the x axis: [0.01, -0.01] (both must be finite, with min < max)"},
        {{-0.01f, 0.01f, 0.02f, 0.02f, -0.03f, 0.03f},
         "Invalid field bounds on the y axis: [0.02, 0.02] (both must be finite, with min < max)"},
        {{-0.01f, 0.01f, -0.02f, 0.02f, nan, 0.03f},
         "Invalid field bounds on the z axis: [NaN, 0.03] (both must be finite, with min < max)"},
        {{-inf, 0.01f, -0.02f, 0.02f, -0.03f, 0.03f},
         "Invalid field bounds on the x axis: [-inf, 0.01] (both must be finite, with min < max)"},
    };
    for (const auto& c : cases) {
        Header h;
        h.bounds = c.bounds;
        // Three floats make the file the right size for the default 1x1x1 grid, so the bounds are
        // the only fault.
        const fs::path p = write("bounds.bfld", h, ramp(3));
        auto r = FieldData::load(p);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().report(), c.message);
        // The header check must refuse the same box. Its error's last chain entry matches the
        // loader's full report, which is a single message with no cause.
        auto header = loaders::field::read_field_header(p);
        ASSERT_FALSE(header.has_value());
        EXPECT_EQ(header.error().chain().back(), c.message);
    }
}

// The header check reads 64 bytes and nothing more: a file that is short of its
// samples passes; a directory or a FIFO is refused at once with its path.
TEST_F(FieldFiles, HeaderCheckReadsOnlyTheHeader) {
    // nx=1000 needs 3000 floats, but the file holds 3. The header check still succeeds, which
    // shows it never compares the file size with the grid.
    Header h;
    h.nx = 1000;
    auto header = loaders::field::read_field_header(write("short.bfld", h, ramp(3)));
    ASSERT_TRUE(header.has_value()) << header.error().report();
    EXPECT_EQ(header->nx, 1000u);
    // The bounds come back exactly as written.
    EXPECT_EQ(header->bounds, Header{}.bounds);

    // The scratch directory itself serves as the directory case, and the refusal is reported as a
    // cause under the open failure.
    auto dir = loaders::field::read_field_header(dir_);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().report(), "Failed to open field file: " + debug(dir_) +
                                        "\n\nCaused by:\n    not a regular file (a directory)");
    const fs::path fifo = dir_ / "fifo";
    // With no writer on the pipe, a blocking read could wait for good. This call returning with an
    // error means the file type is checked before any data is read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pipe = loaders::field::read_field_header(fifo);
    ASSERT_FALSE(pipe.has_value());
    EXPECT_EQ(pipe.error().report(), "Failed to open field file: " + debug(fifo) +
                                         "\n\nCaused by:\n    not a regular file (a FIFO)");
}

TEST_F(FieldFiles, MissingFileNamesThePath) {
    const fs::path p = dir_ / "absent.bfld";
    // The file was never written, so the open fails, and the operating system's error text appears
    // as the cause.
    auto r = FieldData::load(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().report(), "Failed to open field file: \"" + p.string() +
                                      "\"\n\nCaused by:\n    No such file or directory (os error 2)");
}

TEST_F(FieldFiles, SingleSampleFileLoads) {
    // A 76-byte file: the 64-byte header and one B vector.
    auto r = FieldData::load(write("one.bfld", Header{}, {1.0f, 2.0f, 3.0f}));
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->version, 1u);
    EXPECT_EQ(r->nx * r->ny * r->nz, 1u);
    EXPECT_EQ(r->b_field, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_TRUE(r->e_field.empty());  // E = 0 needs no block
    // An empty E block reads as zero magnitude, not as an error.
    EXPECT_EQ(r->e_magnitude_range(), (std::pair{0.0f, 0.0f}));
    EXPECT_EQ(to_text(r->e_source), "not supplied; zero-filled");
    EXPECT_EQ(r->bounds, Header{}.bounds);
}

TEST_F(FieldFiles, BlocksKeepSampleOrder) {
    Header h;
    h.version = 2;
    h.nx = 3;
    h.ny = 2;
    // The ramp's value at each position equals its index, so any reordering would show up in the
    // equality checks.
    h.nz = 2;  // 12 samples, 36 floats per block
    std::vector<float> data = ramp(72);
    // Larger than the reader's buffer too: a 20x20x20 grid.
    Header big;
    // A version-1 20x20x20 grid: 8000 points and 24000 floats, read from a single block.
    big.nx = big.ny = big.nz = 20;
    for (const auto& [header, floats] : {std::pair{h, data}, std::pair{big, ramp(24000)}}) {
        auto r = FieldData::load(write("order.bfld", header, floats));
        ASSERT_TRUE(r.has_value()) << r.error().report();
        const std::size_t n = r->element_count();
        const std::size_t i = 1, j = 1, k = 1;
        // Sample (1,1,1), with x fastest, then y, then z, 3 floats per point. For 3x2x2 this gives
        // 3*(1+3*(1+2*1)) = 30, and for 20^3 it gives 3*421 = 1263.
        const std::size_t at = 3 * (i + header.nx * (j + header.ny * k));
        EXPECT_EQ(r->b_field[at + 2], float(at + 2));
        // element_count is the float count of one block (36 or 24000), not the point count.
        EXPECT_EQ(r->b_field.size(), n);
        if (header.version == 2) {
            // E follows B in the file, so its first value is n and its last is 2n-1 (36 and 71 for
            // the small grid).
            EXPECT_EQ(r->e_field.front(), float(n));
            EXPECT_EQ(r->e_field.back(), float(2 * n - 1));
            EXPECT_EQ(r->e_source, EFieldSource::Embedded);
        } else {
            EXPECT_EQ(r->b_field.back(), float(n - 1));
        }
    }
}

TEST_F(FieldFiles, SeparateEFileReplacesTheEmbeddedOne) {
    Header h;
    h.version = 2;
    // Version 2 on the default 1x1x1 grid: B is {1,2,3} and the embedded E is {4,5,6}.
    auto f = FieldData::load(write("b.bfld", h, {1, 2, 3, 4, 5, 6}));
    // A version-1 file keeps its single vector block in b_field. That block becomes the new E.
    auto e = FieldData::load(write("e.bfld", Header{}, {7, 8, 9}));
    ASSERT_TRUE(f && e);
    ASSERT_TRUE(f->set_e_from_separate_file(std::move(*e)).has_value());
    EXPECT_EQ(f->e_source, EFieldSource::SeparateFile);
    EXPECT_EQ(f->e_field, (std::vector<float>{7, 8, 9}));
    // B stays as loaded. Only E and its source change.
    EXPECT_EQ(f->b_field, (std::vector<float>{1, 2, 3}));
}

TEST_F(FieldFiles, SeparateEFileChecks) {
    Header base;
    base.nx = 2;
    base.bounds = {0.0f, 1.0f, -1.0f, 1.0f, -0.5f, 0.5f};
    auto b = FieldData::load(write("b.bfld", base, ramp(6)));
    ASSERT_TRUE(b.has_value());

    // Loads a copy of base edited by `edit`, with 3*version*nx*ny*nz floats starting at 100, which
    // is the right count for one or two blocks. A load failure is recorded and a default FieldData
    // is returned, so the table can still be built.
    auto other = [&](auto edit) {
        Header h = base;
        edit(h);
        auto r = FieldData::load(write("e.bfld", h, ramp(3 * h.version * h.nx * h.ny * h.nz, 100.0f)));
        if (!r) ADD_FAILURE() << r.error().report();
        return r.value_or(FieldData{});
    };
    struct Case {
        const char* name;
        FieldData other;
        const char* message;  // nullptr: accepted
    };
    // An unedited copy loads fine. Dropping its last float leaves 5 of the 6 the grid needs.
    FieldData short_block = other([](Header&) {});
    short_block.b_field.pop_back();
    const Case cases[] = {
        {"version 2", other([](Header& h) { h.version = 2; }),
         "Separate E-field file must be version 1 (got version 2). A version-2 file stores B then E; pass a "
         "version-1 file whose single vector block is the E-field [V/m]."},
        {"grid", other([](Header& h) {
             h.nx = 1;
             h.ny = 2;
         }),
         "E-field grid 1x2x1 != B-field grid 2x1x1"},
        {"x_max off by 1e-6 of the span", other([](Header& h) { h.bounds[1] = 1.000001f; }), nullptr},
        {"x_max off by 1e-4 of the span", other([](Header& h) { h.bounds[1] = 1.0001f; }),
         "E-field bounds (0.000000,-1.000000,-0.500000)-(1.000100,1.000000,0.500000) don't match B-field "
         "bounds "
         "(0.000000,-1.000000,-0.500000)-(1.000000,1.000000,0.500000) within 1e-5 relative tolerance"},
        {"z_min off", other([](Header& h) { h.bounds[4] = -0.4f; }),
         "E-field bounds (0.000000,-1.000000,-0.400000)-(1.000000,1.000000,0.500000) don't match B-field "
         "bounds "
         "(0.000000,-1.000000,-0.500000)-(1.000000,1.000000,0.500000) within 1e-5 relative tolerance"},
        {"length", short_block, "E-field data length 5 != expected 6 (nx*ny*nz*3)"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the loaded B file, so an accepted case can't leak
        // into later ones.
        FieldData target = *b;
        auto r = target.set_e_from_separate_file(c.other);
        if (!c.message) {
            EXPECT_TRUE(r.has_value()) << c.name;
            EXPECT_EQ(target.e_source, EFieldSource::SeparateFile);
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().report(), c.message) << c.name;
        // A refused E file leaves the target's E block and source as they were. NotSupplied is the
        // state of a version-1 load.
        EXPECT_EQ(target.e_field, b->e_field) << c.name;
        EXPECT_EQ(target.e_source, EFieldSource::NotSupplied) << c.name;
    }
}

TEST(FieldMagnitudes, Ranges) {
    // Two zero vectors give a range of (0, 0).
    EXPECT_EQ(magnitude_range({0, 0, 0, 0, 0, 0}), std::make_pair(0.0f, 0.0f));
    // Fewer than three floats form no vector, and the result is (0, 0) rather than an error.
    EXPECT_EQ(magnitude_range({1, 2}), std::make_pair(0.0f, 0.0f));
    // The magnitudes are 5, 2 and 1, so min 1 and max 5.
    EXPECT_EQ(magnitude_range({3, 4, 0, 0, 0, -2, 1, 0, 0}), std::make_pair(1.0f, 5.0f));
}

TEST(FieldScale, OnlyFactorsAwayFromOneApply) {
    FieldData f;
    f.b_field = {1.0f, -2.0f, 0.5f};
    f.e_field = {10.0f, 0.0f, 0.0f};
    {
        tarvosk::testing::LogCapture logs;
        // A factor within this distance of 1 counts as 1: the data is untouched and nothing is
        // logged.
        apply_scales(f, 1.0000001, 1.0);
        EXPECT_EQ(f.b_field, (std::vector<float>{1.0f, -2.0f, 0.5f}));
        EXPECT_TRUE(logs.messages().empty());
    }
    tarvosk::testing::LogCapture logs;
    // Each factor multiplies every float of its block, so 10 * 0.25 = 2.5, and each applied factor
    // logs one line.
    apply_scales(f, 2.0, 0.25);
    EXPECT_EQ(f.b_field, (std::vector<float>{2.0f, -4.0f, 1.0f}));
    EXPECT_EQ(f.e_field, (std::vector<float>{2.5f, 0.0f, 0.0f}));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"  Applied scale_B = 2", "  Applied scale_E = 0.25"}));
}

TEST(FieldDiagnostics, MagneticOnlyAndElectromagnetic) {
    FieldData f;
    f.nx = 64;
    f.ny = 32;
    f.nz = 1;
    f.bounds = {-0.005f, 0.005f, -0.0025f, 0.0025f, 0.0f, 0.001f};
    // Two samples: zero and (0,30,40). Their magnitudes give the range 0 to 50.
    f.b_field = {0, 0, 0, 0, 30, 40};
    f.e_field = {0, 0, 0, 0, 0, 0};
    tarvosk::testing::LogCapture logs;
    // The default source is NotSupplied, and an all-zero E block gives the magnetic-only mode with
    // no E magnitude line.
    f.log_diagnostics();
    f.e_source = EFieldSource::Embedded;
    // A nonzero E with the Embedded source adds the E range line and switches the mode to
    // electromagnetic.
    f.e_field = {1e6f, 0, 0, 0, 0, 0};
    f.log_diagnostics();
    const std::vector<std::string> expected = {
        "Electromagnetic field:",
        "  Grid       : 64x32x1",
        "  Bounds (m) : x=[-5.0000e-3, 5.0000e-3]  y=[-2.5000e-3, 2.5000e-3]  z=[0.0000e0, 1.0000e-3]",
        "  B [T]      : |B| ∈ [0.0000e0, 5.0000e1]",
        "  E source   : not supplied; zero-filled",
        "  Mode       : magnetic-only  (E = 0)",
        "Electromagnetic field:",
        "  Grid       : 64x32x1",
        "  Bounds (m) : x=[-5.0000e-3, 5.0000e-3]  y=[-2.5000e-3, 2.5000e-3]  z=[0.0000e0, 1.0000e-3]",
        "  B [T]      : |B| ∈ [0.0000e0, 5.0000e1]",
        "  E source   : embedded in combined v2 file",
        "  E [V/m]    : |E| ∈ [0.0000e0, 1.0000e6]",
        "  Mode       : electromagnetic (E + B)",
    };
    EXPECT_EQ(logs.messages(), expected);
}

TEST_F(FieldFiles, WriterRoundTrips) {
    FieldData f;
    f.version = 2;
    f.nx = 3;
    f.ny = 2;
    f.nz = 1;
    f.bounds = {-1.0f, 1.0f, -0.5f, 0.5f, 0.0f, 0.25f};
    f.b_field = ramp(18);
    f.e_field = ramp(18, 100.0f);
    const fs::path p = dir_ / "rt.bfld";
    // A 3x2x1 grid has 18 floats per block. The file is 64 + 2*18*4 = 208 bytes.
    ASSERT_TRUE(write_field_file(p, f).has_value());
    auto r = FieldData::load(p);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->b_field, f.b_field);
    EXPECT_EQ(r->e_field, f.e_field);
    EXPECT_EQ(r->bounds, f.bounds);
    // A version-2 file read back reports its E as embedded.
    EXPECT_EQ(r->e_source, EFieldSource::Embedded);
    EXPECT_EQ(fs::file_size(p), 64u + 2 * 18 * 4);
}

// ---------------------------------------------------------------------------
// Analytic models and the statistics of `field info`.

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// |B| at grid sample (i, j, k).
float b_at(const FieldData& f, std::uint32_t i, std::uint32_t j, std::uint32_t k) {
    // The size_t cast makes the index arithmetic run in 64 bits instead of wrapping in 32-bit
    // unsigned.
    const std::size_t at = 3 * (i + f.nx * (j + std::size_t{f.ny} * k));
    return std::hypot(f.b_field[at], f.b_field[at + 1], f.b_field[at + 2]);
}

}  // namespace

TEST(FieldModels, EveryModelSamplesOnItsGrid) {
    for (const auto& model : field_models()) {
        // Every model gets the same grid counts and half-height. Its x and y extents come from
        // defaults that the next check expects to be ±40 mm and ±35 mm.
        auto f =
            make_model_field(model.name, Params{{"nx", "5"}, {"ny", "4"}, {"nz", "3"}, {"half_z_mm", "2.5"}});
        ASSERT_TRUE(f) << model.name << ": " << f.error().report();
        EXPECT_EQ((std::array<std::uint32_t, 3>{f->nx, f->ny, f->nz}),
                  (std::array<std::uint32_t, 3>{5, 4, 3}));
        EXPECT_EQ(f->bounds, (std::array<float, 6>{-0.04f, 0.04f, -0.035f, 0.035f, -0.0025f, 0.0025f}));
        // 5*4*3 = 60 points, 3 floats each.
        EXPECT_EQ(f->b_field.size(), 3u * 60);
        EXPECT_GT(f->b_magnitude_range().second, 0.0f) << model.name;
    }
}

TEST(FieldModels, ZPinchFollowsAmperesLaw) {
    // 100 kA in a 2 mm column: B = mu0 I / (2 pi r) outside, mu0 I r / (2 pi a^2) inside.
    // Grid samples every 1 mm on y from -10 to 10 mm at x = 0.
    // Without a taper and with the return current and the column's ends far
    // outside the box, the field is the bare column's.
    auto f = make_model_field("zpinch", Params{{"current_kA", "100"},
                                               {"nx", "3"},
                                               {"half_x_mm", "1"},
                                               {"ny", "21"},
                                               {"half_y_mm", "10"},
                                               {"nz", "2"},
                                               {"taper_mm", "0"},
                                               {"return_radius_mm", "100"},
                                               {"half_length_mm", "100"}});
    ASSERT_TRUE(f);
    const double mu0_over_2pi = 2e-7;
    // i=1 is x=0 and j=15 is y=5 mm. 2e-7 * 1e5 / 5e-3 = 4 T outside the column.
    EXPECT_NEAR(b_at(*f, 1, 10 + 5, 0), mu0_over_2pi * 1e5 / 5e-3, 1e-5);         // r = 5 mm
    // Inside the column at r=1 mm, with a=2 mm: 2e-7 * 1e5 * 1e-3 / 4e-6 = 5 T.
    EXPECT_NEAR(b_at(*f, 1, 10 + 1, 1), mu0_over_2pi * 1e5 * 1e-3 / 4e-6, 1e-5);  // r = 1 mm < a
    // On the axis, r=0, so the field is exactly zero.
    EXPECT_EQ(b_at(*f, 1, 10, 0), 0.0f);                                          // on the axis
    // B_theta: at (0, +5 mm) the field points along -x.
    const std::size_t at = 3 * (1 + 3 * 15);
    EXPECT_LT(f->b_field[at], 0.0f);
    // No E field means a version-1 result.
    EXPECT_EQ(f->version, 1u);
}

TEST(FieldModels, ElectricFieldOnlyWhenNonZero) {
    // A model without E yields version 1 and a zero E range.
    auto b_only = make_model_field("stagnation", Params{{"nx", "3"}, {"ny", "3"}, {"nz", "3"}});
    ASSERT_TRUE(b_only);
    EXPECT_EQ(b_only->version, 1u);
    EXPECT_EQ(b_only->e_magnitude_range(), (std::pair<float, float>{0.0f, 0.0f}));
    auto with_e =
        make_model_field("uniform", Params{{"nx", "2"}, {"ny", "2"}, {"nz", "2"}, {"ez_V_per_m", "3e6"}});
    ASSERT_TRUE(with_e);
    EXPECT_EQ(with_e->version, 2u);
    EXPECT_EQ(with_e->e_source, EFieldSource::Embedded);
    EXPECT_EQ(with_e->e_magnitude_range(), (std::pair<float, float>{3e6f, 3e6f}));
}

TEST(FieldModels, BadRequestsFailWithTheirReason) {
    struct Case {
        const char* model;
        Params params;
        const char* message;
    } cases[] = {
        {"pinch",
         {},
         "Unknown field model: \"pinch\". Use: zpinch, sausage, kink, mixed, wires, stagnation, uniform, "
         "slab, blob, torus, pinch_slab"},
        {"slab",
         {{"width_mm", "3"}},
         "Unknown parameter \"width_mm\" of model slab. Parameters: aperture_mm, b_T, edge_mm, "
         "half_width_mm, "
         "half_x_mm, half_y_mm, half_z_mm, nx, ny, nz, yoke_mm"},
        {"zpinch", {{"taper_mm", "-1"}}, "taper_mm must be zero or positive, got -1"},
        {"wires", {{"return_radius_mm", "-0.5"}}, "return_radius_mm must be zero or positive, got -0.5"},
        {"slab", {{"yoke_mm", "0"}}, "yoke_mm must be positive, got 0"},
        {"slab", {{"b_T", "lots"}}, "Parameter b_T needs a finite number, got \"lots\""},
        {"slab", {{"b_T", "inf"}}, "Parameter b_T needs a finite number, got \"inf\""},
        {"slab", {{"nx", "1"}}, "nx must be an integer from 2 to 2048, got 1"},
        {"slab", {{"nz", "64.5"}}, "nz must be an integer from 2 to 2048, got 64.5"},
        {"slab", {{"ny", "100000"}}, "ny must be an integer from 2 to 2048, got 100000"},
        {"slab", {{"half_y_mm", "-3"}}, "half_y_mm must be positive, got -3"},
    };
    for (const auto& c : cases) {
        auto f = make_model_field(c.model, c.params);
        ASSERT_FALSE(f) << c.message;
        // message() is compared, which is the error's own text.
        EXPECT_EQ(f.error().message(), c.message);
    }
}

namespace {

// The largest |div B| over the interior samples at least `skip` from the z axis
// (central differences) times the smallest spacing, relative to the largest |B|
// there: the truncation error of the differences for a magnetic field, of order
// one where div B != 0. Close to a thin column the differences of its 1/r field
// are poor, so the columns are skipped.
double divergence_ratio(const FieldData& f, double skip = 0.0) {
    // The spacing per axis is span / (n-1). The loops below visit only interior points, so every
    // axis needs at least 3 samples.
    const double d[3] = {(double(f.bounds[1]) - f.bounds[0]) / (f.nx - 1),
                         (double(f.bounds[3]) - f.bounds[2]) / (f.ny - 1),
                         (double(f.bounds[5]) - f.bounds[4]) / (f.nz - 1)};
    const auto b = [&](std::uint32_t i, std::uint32_t j, std::uint32_t k, int c) {
        return double(f.b_field[3 * (i + f.nx * (j + std::size_t{f.ny} * k)) + c]);
    };
    double worst = 0.0, largest = 0.0;
    for (std::uint32_t k = 1; k + 1 < f.nz; ++k) {
        for (std::uint32_t j = 1; j + 1 < f.ny; ++j) {
            for (std::uint32_t i = 1; i + 1 < f.nx; ++i) {
                // The distance from the z axis in the xy plane, in metres, so skip=0.015 leaves
                // out everything within 15 mm.
                if (std::hypot(f.bounds[0] + i * d[0], f.bounds[2] + j * d[1]) < skip) continue;
                const double div = (b(i + 1, j, k, 0) - b(i - 1, j, k, 0)) / (2 * d[0]) +
                                   (b(i, j + 1, k, 1) - b(i, j - 1, k, 1)) / (2 * d[1]) +
                                   (b(i, j, k + 1, 2) - b(i, j, k - 1, 2)) / (2 * d[2]);
                // Each partial derivative is a central difference over two spacings.
                worst = std::max(worst, std::fabs(div));
                largest = std::max(largest, std::hypot(b(i, j, k, 0), b(i, j, k, 1), b(i, j, k, 2)));
            }
        }
    }
    // Multiplying by the smallest spacing removes the units. For example, |div B| = 1000 T/m at d
    // = 1e-3 m with max |B| = 10 T gives 0.1.
    return worst * std::min({d[0], d[1], d[2]}) / largest;
}

}  // namespace

// Every model of a current column (and the steering slab) falls smoothly to
// exactly zero inside the default box, stays a magnetic field (div B = 0) while
// doing so, and is the bare model well inside.
TEST(FieldModels, FieldsEndSmoothlyInsideTheBox) {
    // The default grid (about 1 mm samples); 15 mm around the z axis holds the
    // columns and the wires.
    for (const char* model : {"zpinch", "sausage", "kink", "mixed", "wires", "stagnation", "slab"}) {
        // Empty params use every model's default grid and box.
        auto f = make_model_field(model, {});
        ASSERT_TRUE(f) << model << ": " << f.error().report();
        const auto stats = magnitude_stats(*f, f->b_field);
        EXPECT_GT(stats.max, 1.0f) << model;
        // Each of the six faces must stay below a millionth of the peak, so the field has ended
        // before it reaches the box edge.
        for (float face : stats.face_max) EXPECT_LT(face, 1e-6f * stats.max) << model;
        // Only the slab has no thin column, so it is checked all the way to the axis.
        const double skip = std::string_view(model) == "slab" ? 0.0 : 0.015;
        EXPECT_LT(divergence_ratio(*f, skip), 0.02) << model;
    }
    // A field ended by a window along y and z alone, with no return flux, fails.
    auto cut = make_model_field("uniform", {});
    ASSERT_TRUE(cut);
    for (std::uint32_t k = 0; k < cut->nz; ++k) {
        for (std::uint32_t j = 0; j < cut->ny; ++j) {
            // The weight rises linearly over the 10 samples nearest each y and z face. For
            // example, j=3 gives 0.3, and it is 1 from the 10th sample inward.
            const double w =
                std::min({1.0, std::min(j, cut->ny - 1 - j) / 10.0, std::min(k, cut->nz - 1 - k) / 10.0});
            for (std::uint32_t i = 0; i < cut->nx; ++i) {
                // Scaling B_y along y gives dB_y/dy a nonzero value near the y faces, which the
                // divergence check must catch.
                cut->b_field[3 * (i + cut->nx * (j + cut->ny * k)) + 1] *= float(w);
            }
        }
    }
    EXPECT_GT(divergence_ratio(*cut, 0.015), 0.05);

    // About 2 mm samples with one at x = 0.
    const Params grid{{"nx", "41"}, {"ny", "36"}, {"nz", "46"}};
    // Well inside, the z-pinch is Ampere's 1/r: at (x, y, z) = (0, 11, 1) mm.
    auto pinch = make_model_field("zpinch", grid);
    ASSERT_TRUE(pinch);
    // i=20 is x=0, j=23 is y=11 mm and k=23 is z=1 mm with 2 mm spacing. 2e-7 * 2e5 / 0.011 is
    // about 3.64 T.
    EXPECT_NEAR(b_at(*pinch, 20, 23, 23), 2e-7 * 2e5 / 0.011, 1e-4);

    // The slab: B_y = b_T over its aperture, and its flux closes: the integral of
    // B_y along z through the aperture vanishes.
    auto slab = make_model_field("slab", Params{{"nx", "41"}, {"ny", "35"}, {"nz", "451"}});
    ASSERT_TRUE(slab);
    const auto by = [&](std::uint32_t k) {
        // The middle of the grid in x and y (i=20, j=17), with the z index as the argument.
        return double(slab->b_field[3 * (20 + 41 * (17 + 35 * std::size_t{k})) + 1]);
    };
    // k=225 is the middle of the 451 z samples.
    EXPECT_NEAR(by(225), std::tanh(5.0), 1e-6);
    double flux = 0.0, core = 0.0;
    for (std::uint32_t k = 0; k < slab->nz; ++k) {
        // The z spacing is uniform, so the plain sum is proportional to the integral of B_y along
        // z. The positive parts alone give the scale it is compared against.
        flux += by(k);
        core += std::max(by(k), 0.0);
    }
    EXPECT_LT(std::fabs(flux), 1e-3 * core);
}

TEST(FieldStats, MaximumAndFaces) {
    // A 4 x 3 x 3 grid: zero except one interior sample, then one on the z_max face.
    FieldData f;
    f.nx = 4;
    f.ny = 3;
    f.nz = 3;
    f.bounds = {0.0f, 0.003f, -0.001f, 0.001f, -0.002f, 0.002f};
    // A block of zeros, element_count floats long, for the 36-point grid.
    f.b_field.assign(f.element_count(), 0.0f);
    const auto put_b = [&](std::uint32_t i, std::uint32_t j, std::uint32_t k, float bz) {
        // Sets only the z component of the sample at (i, j, k).
        f.b_field[3 * (i + f.nx * (j + f.ny * k)) + 2] = bz;
    };
    // An interior sample, away from every face.
    put_b(2, 1, 1, -5.0f);
    auto s = magnitude_stats(f, f.b_field);
    EXPECT_EQ(s.max, 5.0f);
    EXPECT_EQ(s.min, 0.0f);
    EXPECT_EQ(s.argmax, (std::array<std::uint32_t, 3>{2, 1, 1}));
    // i=2 with 1 mm x spacing from 0 gives 0.002 m, and k=1 with 2 mm z spacing from -0.002 gives
    // 0.
    EXPECT_NEAR(s.argmax_m[0], 0.002, 1e-9);
    EXPECT_NEAR(s.argmax_m[2], 0.0, 1e-9);
    EXPECT_TRUE(faces_with_field(s).empty());
    const auto d = grid_spacing(f);
    EXPECT_NEAR(d[0], 0.001, 1e-9);
    EXPECT_NEAR(d[1], 0.001, 1e-9);
    EXPECT_NEAR(d[2], 0.002, 1e-9);

    // k=2 is the last z layer, so this sample lies on the z_max face, at 0.5 / 5 = 10% of the
    // peak.
    put_b(1, 1, 2, 0.5f);  // 10% of the maximum on the z_max face
    s = magnitude_stats(f, f.b_field);
    EXPECT_EQ(faces_with_field(s), (std::vector<std::string>{"z_max"}));
    // The z_max face's maximum is entry 5 of face_max.
    EXPECT_EQ(s.face_max[5], 0.5f);
    // The E block was never filled. Its stats report no face with field, so magnitude_stats
    // accepts an empty block.
    EXPECT_TRUE(faces_with_field(magnitude_stats(f, f.e_field)).empty());  // an empty block
}
