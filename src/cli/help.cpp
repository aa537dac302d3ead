/*
 * Holds the top-level usage text as one constant. `help_text` returns a view of it and
 * `print_help` writes the same bytes to standard output, so callers that show or compare the text
 * see exactly what the command prints.
 */
#include "cli/help.hpp"

#include <cstdio>

namespace tarvosk::cli {

namespace {

// The column alignment is part of the text (the sweep line is one space shorter).
constexpr std::string_view kHelp =
    "Tarvosk\n"
    "\n"
    "Usage:\n"
    "  tarvosk run   <deck.toml> [-o dir]        Batch run\n"
    "  tarvosk gui   [deck.toml]                 Interactive GUI\n"
    "  tarvosk demo  [preset]    [--batch -o d]  Demo preset\n"
    "  tarvosk init  [preset]    [-o deck.toml]  Emit preset template\n"
    "  tarvosk explain <deck>                    Print resolved geometry\n"
    "  tarvosk validate <deck>                   Schema check\n"
    "  tarvosk render  --hits hits.csv ...       Re-render without GPU\n"
    "  tarvosk sweep   <deck> --param k=v1,v2   Parameter sweep\n"
    "  tarvosk inspect <run_dir|sweep_dir>       Print run/sweep summary\n"
    "  tarvosk analyze <run_dir> [--raw]         Count statistics\n"
    "  tarvosk analyze <run_dir> --lineout y=MM  Lineout CSV and plot\n"
    "  tarvosk merge   <run_dir>... -o <dir>     Sum runs of one deck\n"
    "  tarvosk field   info|make|import <f>      Inspect, make or import a field file\n"
    "  tarvosk material info <name>              Stopping power and range\n"
    "  tarvosk stack   info <deck>               Energy bands of a detector stack\n"
    "  tarvosk invert  <run_dir|image> -o <dir>  Field behind a radiograph\n"
    "\n"
    "Demo presets: zpinch, sausage-weak, sausage-strong, kink-weak, kink-strong, mixed\n"
    "Init presets: blank, zpinch, kink-strong\n";

}  // namespace

// The view refers to a constant with static storage, so it stays valid for the whole program.
std::string_view help_text() { return kHelp; }

void print_help() {
    // Writing exactly `kHelp.size()` bytes with `fwrite` passes the text through unchanged,
    // without the extra newline that `puts` would add. The text already ends in one.
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarvosk::cli
