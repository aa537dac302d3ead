// Shared helpers: error chains, text forms, the JSON writer, time stamps.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/format.hpp"
#include "common/file_io.hpp"
#include "common/json_read.hpp"
#include "common/json_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <optional>
#include <string>
#include <vector>

using namespace tarvosk;

// report prints the outermost message, then "Caused by:" and the rest of the chain from the
// nearest context down to the root; one cause is shown bare, while two or more are numbered from
// 0, so "top" over "middle" over "root" gives "0: middle" and "1: root".
TEST(ErrorChain, ReportForms) {
    EXPECT_EQ(Error("top").report(), "top");
    EXPECT_EQ(Error("cause").context("top").report(), "top\n\nCaused by:\n    cause");
    EXPECT_EQ(Error("root").context("middle").context("top").report(),
              "top\n\nCaused by:\n    0: middle\n    1: root");
    // A multi-line cause continues under its text, numbered or not.
    EXPECT_EQ(Error("line one\nline two").context("top").report(),
              "top\n\nCaused by:\n    line one\n    line two");
    // Continuation lines of a numbered cause are indented past its "1: " label, four spaces plus
    // three, so "b" lines up under "a".
    EXPECT_EQ(Error("a\nb").context("m").context("top").report(),
              "top\n\nCaused by:\n    0: m\n    1: a\n       b");
}

// The text is the system's message for the code, followed by "(os error N)", the form the CLI
// tests expect in their ERR lines.
TEST(ErrorChain, OsError) { EXPECT_EQ(os_error(2).message(), "No such file or directory (os error 2)"); }

// display always writes plain decimal, with no exponent and no ".0"; debug keeps ".0" on whole
// numbers and switches to an exponent at extreme magnitudes, so 1e-5 stays "0.00001" while 1.5e-7
// becomes "1.5e-7".
TEST(Format, FloatForms) {
    struct Case {
        double value;
        bool is_f32;
        const char* shown;
        const char* dbg;
    };
    const Case cases[] = {
        {1.0, false, "1", "1.0"},
        {0.1, true, "0.1", "0.1"},
        {1e-12, false, "0.000000000001", "1e-12"},
        {1.5e-7, false, "0.00000015", "1.5e-7"},
        {1e-5, false, "0.00001", "0.00001"},
        {1e16, false, "10000000000000000", "1e16"},
        {123456.5, false, "123456.5", "123456.5"},
        {-2.0, false, "-2", "-2.0"},
        {0.0, false, "0", "0.0"},
        {14.7, true, "14.7", "14.7"},
    };
    for (const auto& c : cases) {
        if (c.is_f32) {
            // The cast picks the float overload, whose shortest form of 0.1f is "0.1" rather than
            // the digits of its widened double.
            EXPECT_EQ(display(static_cast<float>(c.value)), c.shown) << c.value;
            EXPECT_EQ(debug(static_cast<float>(c.value)), c.dbg) << c.value;
        } else {
            EXPECT_EQ(display(c.value), c.shown) << c.value;
            EXPECT_EQ(debug(c.value), c.dbg) << c.value;
        }
    }
    // Non-finite values get fixed names, "NaN" and "-inf", not the platform's printf spellings.
    EXPECT_EQ(display(std::nan("")), "NaN");
    EXPECT_EQ(debug(-std::numeric_limits<double>::infinity()), "-inf");
}

// sci takes the count of digits after the point and writes the exponent with no plus sign or
// padding; with no count it gives the shortest form, so 1e-5 is "1e-5".
TEST(Format, ScientificForms) {
    EXPECT_EQ(sci(1234567.0, 4), "1.2346e6");
    EXPECT_EQ(sci(0.00012, 4), "1.2000e-4");
    EXPECT_EQ(sci(1e-5), "1e-5");
    EXPECT_EQ(sci(0.0, 2), "0.00e0");
    EXPECT_EQ(sci(-2.5e10, 1), "-2.5e10");
    EXPECT_EQ(fixed(2.345, 1), "2.3");
    // 0.125 is exactly halfway and comes out "0.12", so a tie rounds to the even digit.
    EXPECT_EQ(fixed(0.125, 2), "0.12");
}

TEST(Format, DebugText) {
    EXPECT_EQ(debug("plain"), "\"plain\"");
    // The explicit length 13 keeps the embedded NUL and the "e" after it; a bare literal would end
    // at the NUL.
    EXPECT_EQ(debug(std::string_view("q\"b\\n\nr\rt\tz\0e", 13)), "\"q\\\"b\\\\n\\nr\\rt\\tz\\0e\"");
    EXPECT_EQ(debug("\x1b[0m"), "\"\\u{1b}[0m\"");
    EXPECT_EQ(debug(std::filesystem::path("runs/a b")), "\"runs/a b\"");
    EXPECT_EQ(debug(std::optional<std::string>("x")), "Some(\"x\")");
    EXPECT_EQ(debug(std::optional<int>(3)), "Some(3)");
    EXPECT_EQ(debug(std::optional<double>()), "None");
    EXPECT_EQ(debug(std::vector<double>{1.0, 0.0, 0.5}), "[1.0, 0.0, 0.5]");
}

TEST(JsonWriter, PrettyLayoutAndNumbers) {
    json::Object inner;
    json::Object root;
    // add returns the object, so the calls chain into one tree.
    root.add("f32", 0.1f)
        .add("f64", 0.1)
        .add("tiny", 1e-12)
        .add("whole", 1.0)
        .add("nan", std::nan(""))
        .add("int", 42)
        .add("big", std::uint64_t{18446744073709551615ull})
        .add("neg", -7)
        .add("text", "a\"b\\c\n\x01é")
        .add("empty_list", json::Array{})
        .add("empty_obj", json::Object{})
        .add("list", json::Array{1.0f, json::Value(nullptr), true})
        .add("nested", json::Object{}.add("k", json::Object{}));
    // The raw string ends at the closing brace, so to_pretty must write no trailing newline.
    const std::string expected = R"({
  "f32": 0.1,
  "f64": 0.1,
  "tiny": 1e-12,
  "whole": 1.0,
  "nan": null,
  "int": 42,
  "big": 18446744073709551615,
  "neg": -7,
  "text": "a\"b\\c\n\u0001é",
  "empty_list": [],
  "empty_obj": {},
  "list": [
    1.0,
    null,
    true
  ],
  "nested": {
    "k": {}
  }
})";
    EXPECT_EQ(json::to_pretty(root), expected);
}

// sorted_keys orders keys by byte value at every depth, so uppercase comes first: "B" before "a",
// and "Z" before "z" inside the nested object.
TEST(JsonWriter, SortedKeysAndWholeFileReplace) {
    json::Object o;
    o.add("b", 1).add("a", json::Object{}.add("z", 1).add("Z", 2)).add("B", 3);
    EXPECT_EQ(json::to_pretty(json::sorted_keys(o)),
              "{\n  \"B\": 3,\n  \"a\": {\n    \"Z\": 2,\n    \"z\": 1\n  },\n  \"b\": 1\n}");

    auto dir = tarvosk::testing::fresh_dir("json");
    auto file = dir / "x.json";
    ASSERT_TRUE(json::write_file(file, json::Object{}.add("k", 1)).has_value());
    // The second write replaces the first whole, so only {"k": 2} remains.
    ASSERT_TRUE(json::write_file(file, json::Object{}.add("k", 2)).has_value());
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "{\n  \"k\": 2\n}");
    // One entry after two writes shows that no temporary file is left beside x.json.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temp left
    // The parent directory is absent, so the write fails and the error carries only the system's
    // cause.
    auto bad = json::write_file(dir / "missing" / "x.json", json::Object{});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "No such file or directory (os error 2)");
    std::filesystem::remove_all(dir);
}

// rfc3339_utc truncates the fraction to the number of digits asked for; with no count it prints
// all nine and drops trailing zeros, so whole seconds print with no fraction at all.
TEST(Clock, Rfc3339Forms) {
    using namespace std::chrono;
    clock::SystemTime t = sys_days{2025y / January / 31} + 8h + 15min + 2s + 123456789ns;
    EXPECT_EQ(clock::rfc3339_utc(t, 0), "2025-01-31T08:15:02+00:00");
    EXPECT_EQ(clock::rfc3339_utc(t, 3), "2025-01-31T08:15:02.123+00:00");
    EXPECT_EQ(clock::rfc3339_utc(t, 6), "2025-01-31T08:15:02.123456+00:00");
    EXPECT_EQ(clock::rfc3339_utc(t), "2025-01-31T08:15:02.123456789+00:00");
    EXPECT_EQ(clock::rfc3339_utc(t - 123456789ns), "2025-01-31T08:15:02+00:00");
    // Removing 456789 ns leaves .123000000, which prints as ".123".
    EXPECT_EQ(clock::rfc3339_utc(t - 456789ns), "2025-01-31T08:15:02.123+00:00");
    EXPECT_EQ(clock::rfc3339_utc(t - 789ns), "2025-01-31T08:15:02.123456+00:00");
    EXPECT_EQ(clock::rfc3339_utc_seconds_z(t), "2025-01-31T08:15:02Z");
    // Only the length of the local stamp is checked, since its digits depend on the machine's time
    // zone.
    EXPECT_EQ(clock::local_stamp(t).size(), 15u);
}

// printable escapes whatever a terminal would act on: C0 controls, DEL, C1 controls decoded from
// UTF-8, and bytes that are not valid UTF-8 (one \x{..} each, even in a sequence cut short), while
// valid printable UTF-8 passes through.
TEST(Format, PrintableEscapesWhatActsOnATerminal) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain label", "plain label"},
        {"a\x1b[2Jb", "a\\u{1b}[2Jb"},
        {std::string("nul\0tab\tnl\n", 11), "nul\\0tab\\tnl\\n"},
        {"del\x7f", "del\\u{7f}"},
        {"c1 \xc2\x9b", "c1 \\u{9b}"},             // CSI as a C1 control
        {"bad \xff\xfe utf8", "bad \\x{ff}\\x{fe} utf8"},
        {"cut \xe2\x94", "cut \\x{e2}\\x{94}"},      // a sequence cut short
        {"µ and ─ stay", "µ and ─ stay"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

namespace {

// Each test gets its own scratch directory; the entry count in the atomic-write test relies on it
// starting empty.
struct FileScratch {
    std::filesystem::path dir = tarvosk::testing::fresh_dir("file_io");
};

}  // namespace

// Only regular files are read, and never past their bound; anything else is
// refused at once (a FIFO without a writer would block a plain open forever).
TEST(FileIo, ReadsOnlyRegularFilesWithinTheirBound) {
    FileScratch s;
    namespace fs = std::filesystem;
    tarvosk::testing::write_file_bytes(s.dir / "ten.txt", "0123456789");
    // A FIFO with no writer; read_regular_file must refuse it by its type without opening it,
    // because an open would block.
    ASSERT_EQ(::mkfifo((s.dir / "fifo").c_str(), 0600), 0);
    // A link to a character device is refused by its target's type, while ten_link reads through,
    // so links are followed and then checked.
    fs::create_symlink("/dev/zero", s.dir / "zero_link");
    fs::create_symlink(s.dir / "ten.txt", s.dir / "ten_link");
    const struct {
        fs::path path;
        std::uint64_t bound;
        std::string result;  // the content, or the error report
    } cases[] = {
        {s.dir / "ten.txt", 10, "0123456789"},
        {s.dir / "ten_link", 10, "0123456789"},
        {s.dir / "ten.txt", 9, "the file is 10 bytes, more than the 9 bytes allowed"},
        {s.dir / "fifo", 100, "not a regular file (a FIFO)"},
        {s.dir, 100, "not a regular file (a directory)"},
        {s.dir / "zero_link", 100, "not a regular file (a character device)"},
        {"/dev/zero", 100, "not a regular file (a character device)"},
        {s.dir / "absent", 100, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // The bound is inclusive: ten bytes pass at a bound of 10 and fail at 9.
        auto r = read_regular_file(c.path, c.bound);
        // Success and failure compare as one string, the content or the error report.
        EXPECT_EQ(r ? *r : r.error().report(), c.result) << c.path;
    }
}

// A write goes to a temporary name and is renamed over the target: a symbolic
// link there is replaced, not written through; an abandoned write leaves the
// target and no temporary file behind.
TEST(FileIo, AtomicWritesReplaceNeverWriteThrough) {
    FileScratch s;
    namespace fs = std::filesystem;
    const fs::path outside = s.dir / "outside.txt";
    tarvosk::testing::write_file_bytes(outside, "precious");
    // image.png is a link to outside.txt; replace_file must put a new regular file in its place
    // and leave outside.txt as it was.
    fs::create_symlink(outside, s.dir / "image.png");
    ASSERT_TRUE(replace_file(s.dir / "image.png", "new image"));
    EXPECT_FALSE(fs::is_symlink(s.dir / "image.png"));
    EXPECT_EQ(tarvosk::testing::read_file_bytes(s.dir / "image.png"), "new image");
    EXPECT_EQ(tarvosk::testing::read_file_bytes(outside), "precious");

    {
        // An AtomicFile that is written to but never committed must leave its target untouched
        // when it goes out of scope.
        auto file = AtomicFile::create(outside);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("half"));
    }  // dropped without commit
    EXPECT_EQ(tarvosk::testing::read_file_bytes(outside), "precious");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.dir)) ++entries;
    // Two entries, outside.txt and image.png; a leftover temporary file would make three.
    EXPECT_EQ(entries, 2u);

    // A directory is refused with the system's "Is a directory" error.
    auto onto_dir = replace_file(s.dir, "x");
    ASSERT_FALSE(onto_dir);
    EXPECT_EQ(onto_dir.error().report(), "Is a directory (os error 21)");
    auto no_dir = replace_file(s.dir / "missing" / "f", "x");
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().report(), "No such file or directory (os error 2)");
}

// A full device surfaces as the system's error, never as a success.
TEST(FileIo, FailedWriteCarriesTheOsCause) {
    // /dev/full opens, but every write to it fails for lack of space; the test is skipped where
    // the device does not exist.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    // write_all must return the failure rather than count a refused write as done.
    auto r = write_all(fd, "data");
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "No space left on device (os error 28)");
}

namespace binder_test {

// A record with every kind of binding the readers use.
struct Inner {
    std::uint32_t n = 0;
    std::optional<std::string> label;
};
// Outer covers each binding kind in turn: an alias, a default, an optional, a fixed-length array,
// a nested list of records and a defaulted bool.
struct Outer {
    std::uint64_t count = 0;       // also "n_items"
    double scale = 1.0;            // defaulted
    std::optional<double> width;   // optional
    std::array<double, 2> pair{};  // fixed length
    std::vector<Inner> items;
    bool flag = false;
};

// object takes a type name for its messages and one binding per key; a missing required key is an
// error, and an optional one stays empty.
Result<void> read_record(json::Binder& b, const json::Node& n, Inner& r) {
    return b.object(n, "struct Inner", {json::required("n", r.n), json::optional("label", r.label)});
}

// or_key lets either "count" or "n_items" fill count; giving both is a duplicate, and a defaulted
// key absent or null keeps the member's initializer.
Result<void> read_record(json::Binder& b, const json::Node& n, Outer& r) {
    return b.object(n, "struct Outer",
                    {json::required("count", r.count).or_key("n_items"), json::defaulted("scale", r.scale),
                     json::optional("width", r.width), json::required("pair", r.pair),
                     json::required("items", r.items), json::defaulted("flag", r.flag)});
}

}  // namespace binder_test

// The binder: key -> member with aliases, required, optional and defaulted keys,
// one message style, located by position in a user's configuration and by the
// field's path in a file of ours; unknown keys are reported, never refused.
TEST(JsonRead, BinderMapsObjectsOntoRecords) {
    using binder_test::Outer;
    // read parses in the chosen dialect and decodes into a fresh Outer; it reports unknown keys to
    // the callback and never fails on them.
    const auto read = [](json::Dialect dialect, std::string_view text,
                         std::vector<std::string>* unknown = nullptr) -> Result<Outer> {
        auto tree = json::parse_tree(text, dialect);
        if (!tree) return std::unexpected(tree.error());
        // The callback gets the table path and the key; the third argument is ignored.
        json::Binder b(dialect, [unknown](std::string_view table, std::string_view key, auto) {
            if (unknown) unknown->push_back(std::string(table) + "|" + std::string(key));
        });
        Outer out;
        if (auto r = b.decode(*tree, out); !r) return std::unexpected(r.error());
        return out;
    };

    std::vector<std::string> unknown;
    auto ok = read(json::Dialect::Config,
                   R"({"n_items": 3, "scale": null, "width": 2, "pair": [1, 2.5], "extra": 1,
                       "items": [{"n": 1}, {"n": 2, "label": "b", "x": {}}]})",
                   &unknown);
    ASSERT_TRUE(ok) << ok.error().report();
    EXPECT_EQ(ok->count, 3u);
    EXPECT_EQ(ok->scale, 1.0);  // null keeps the default
    EXPECT_EQ(ok->width, 2.0);
    EXPECT_EQ(ok->pair, (std::array<double, 2>{1.0, 2.5}));
    ASSERT_EQ(ok->items.size(), 2u);
    EXPECT_EQ(ok->items[1].label, "b");
    // The table path is empty at the top level and indexed inside arrays, such as "items[1]".
    EXPECT_EQ(unknown, (std::vector<std::string>{"|extra", "items[1]|x"}));

    // A valid tail for the required keys, so each case fails on exactly one thing.
    const std::string pair = R"("pair": [0, 0], "items": [])";
    const struct {
        json::Dialect dialect;
        std::string text;
        std::string error;
    } cases[] = {
        {json::Dialect::Config, "{" + pair + "}", "missing field `count` at line 1 column 29"},
        {json::Dialect::Config, R"({"count": 1, "n_items": 2, )" + pair + "}",
         "duplicate field `count` at line 1 column 22"},
        {json::Dialect::Config, R"({"count": -1, )" + pair + "}",
         "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {json::Dialect::Config, R"({"count": 1, "pair": [1], "items": []})",
         "invalid length 1, expected an array of length 2 at line 1 column 24"},
        {json::Dialect::Record, R"({"count": 1, "pair": [0, "x"], "items": []})",
         "invalid type: string \"x\", expected f64 for field `pair[1]`"},
        {json::Dialect::Record,
         R"({"count": 1, )" + std::string(R"("pair": [0, 0], "items": [{"n": 1}, {"n": true}])") + "}",
         "invalid type: boolean `true`, expected u32 for field `items[1].n`"},
        {json::Dialect::Record, R"({"count": 1, "pair": [0, 0], "items": [{"label": "a"}]})",
         "missing field `n`"},
        {json::Dialect::Record, R"({"count": 1, "count": 2})", "duplicate field `count`"},
        {json::Dialect::Record, "[]", "invalid type: sequence, expected struct Outer"},
        {json::Dialect::Record, R"({"count": 1, "pair": [0, 0], "items": [], "flag": 1.5})",
         "invalid type: floating point `1.5`, expected a boolean for field `flag`"},
    };
    // Config errors give a line and column, while Record errors name the field path; for example,
    // in "{" + pair + "}" column 29 is the closing brace where count turns out to be missing, and
    // the alias clash is placed at column 22, the end of "n_items".
    for (const auto& c : cases) {
        auto r = read(c.dialect, c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().report(), c.error) << c.text;
    }

    // Files of ours write a non-finite number as null: it reads back as NaN.
    auto nan = read(json::Dialect::Record, R"({"count": 1, "pair": [null, 0], "items": []})");
    ASSERT_TRUE(nan) << nan.error().report();
    EXPECT_TRUE(std::isnan(nan->pair[0]));
}

// Trees compare by value (numbers however the parser stored them) and go back
// to the writer in document order.
TEST(JsonRead, TreesCompareAndWriteBack) {
    // value() throws if the text does not parse, and each text given here parses.
    const auto tree = [](std::string_view text) {
        return json::parse_tree(text, json::Dialect::Record).value();
    };
    // 1 and 1.0 compare equal, however the parser stored them.
    EXPECT_EQ(tree(R"({"a": 1, "b": [1.0, "x"]})"), tree(R"({"a": 1.0, "b": [1, "x"]})"));
    // Objects compare in key order, so the same keys in another order are unequal.
    EXPECT_FALSE(tree(R"({"a": 1, "b": 2})") == tree(R"({"b": 2, "a": 1})"));
    // -1 and the largest u64 differ; neither is wrapped into the other.
    EXPECT_FALSE(tree(R"({"a": -1})") == tree(R"({"a": 18446744073709551615})"));
    // to_value keeps document order, and numbers read as integers print without ".0".
    EXPECT_EQ(json::to_pretty(json::to_value(tree(R"({"z": [1, -2, 0.5, null, true], "a": {}})"))),
              "{\n  \"z\": [\n    1,\n    -2,\n    0.5,\n    null,\n    true\n  ],\n  \"a\": {}\n}");
}

// parse_rejecting_duplicates refuses a repeated key at any depth, but the same key in different
// objects is allowed; it also refuses overflowing numbers and nesting past 512 levels, so 600
// nested arrays fail.
TEST(JsonRead, DuplicatesNestingAndMessages) {
    const struct {
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {R"({"a": {"b": 1, "c": [{"b": 2}, {"b": 3}]}, "b": 4})", ""},
        {R"({"a": 1, "a": 2})", "duplicate field `a`"},
        {R"({"a": [{"x": 1, "y": 2, "x": 3}]})", "duplicate field `x`"},
        {R"({"a": 1e999})", "number overflow parsing '1e999'"},
        {R"({"a": )", "parse error at line 1, column 7: syntax error while parsing value - unexpected end of input; "
                      "expected '[', '{', or a literal"},
        {std::string(600, '[') + std::string(600, ']'), "nesting deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        auto r = json::parse_rejecting_duplicates(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().report();
            // The first case reads, and the value is checked deep inside nested arrays and
            // objects.
            EXPECT_EQ((*r)["a"]["c"][1]["b"], 3);
        } else {
            ASSERT_FALSE(r) << c.text.substr(0, 40);
            EXPECT_EQ(r.error().report(), c.error);
        }
    }
}
