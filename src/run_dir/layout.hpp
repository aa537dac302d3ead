// Every path of a run directory, named once. The relative names are what
// metadata.json records under `outputs` ("/" as separator); Layout joins them to
// a run's root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvosk::run_dir {

namespace layout {

inline constexpr std::string_view kMetadata = "metadata.json";
inline constexpr std::string_view kLog = "log.txt";
inline constexpr std::string_view kResolvedConfig = "resolved_config.json";
// The deck copy: "input_deck." and the deck's extension (see input_deck_name).
inline constexpr std::string_view kInputDeckStem = "input_deck";
inline constexpr std::string_view kInputDeckToml = "input_deck.toml";
// The sub-directories, created when the directory is opened, in this order.
inline constexpr std::string_view kCountsDir = "counts";
inline constexpr std::string_view kImagesDir = "images";
inline constexpr std::string_view kTablesDir = "tables";
inline constexpr std::string_view kSubdirs[] = {kCountsDir, kImagesDir, kTablesDir};
inline constexpr std::string_view kRawCounts = "counts/raw_counts.bin";
inline constexpr std::string_view kProcessedCounts = "counts/processed_counts.bin";
inline constexpr std::string_view kRadiographPng = "images/radiograph.png";
inline constexpr std::string_view kFigurePng = "images/radiograph_figure.png";
inline constexpr std::string_view kStackFigurePng = "images/stack_figure.png";
inline constexpr std::string_view kRadiographH5 = "radiograph.h5";
inline constexpr std::string_view kHitsCsv = "tables/hits.csv";

// "input_deck.{ext}" with the deck's extension, "toml" when it has none.
std::string input_deck_name(const std::filesystem::path& deck);

}  // namespace layout

class Layout {
public:
    explicit Layout(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    // ROOT joined with one of the relative names above.
    std::filesystem::path path(std::string_view relative) const {
        return root_ / std::filesystem::path(relative);
    }

    std::filesystem::path metadata() const { return path(layout::kMetadata); }
    std::filesystem::path log() const { return path(layout::kLog); }
    std::filesystem::path resolved_config() const { return path(layout::kResolvedConfig); }
    std::filesystem::path raw_counts() const { return path(layout::kRawCounts); }
    std::filesystem::path processed_counts() const { return path(layout::kProcessedCounts); }
    std::filesystem::path radiograph_png() const { return path(layout::kRadiographPng); }
    std::filesystem::path figure_png() const { return path(layout::kFigurePng); }
    std::filesystem::path stack_figure_png() const { return path(layout::kStackFigurePng); }
    std::filesystem::path radiograph_h5() const { return path(layout::kRadiographH5); }
    std::filesystem::path hits_csv() const { return path(layout::kHitsCsv); }

private:
    std::filesystem::path root_;
};

}  // namespace tarvosk::run_dir
