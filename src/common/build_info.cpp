/*
 * Fills a BuildInfo once, on its first call, from macros set at build time; version_line formats
 * that cached record as the --version text.
 */
#include "common/build_info.hpp"

#include <fmt/format.h>

#include "tarvosk_build_info.hpp"

namespace tarvosk {

const BuildInfo& build_info() {
    static const BuildInfo info = [] {
        BuildInfo b;
        b.version = TARVOSK_VERSION;
        const std::string_view commit = TARVOSK_GIT_COMMIT;
        // An empty commit leaves commit absent, which version_line reports as unknown.
        if (!commit.empty()) b.commit = commit;
        b.modified = TARVOSK_GIT_MODIFIED != 0;
        return b;
    }();
    return info;
}

std::string version_line() {
    const BuildInfo& b = build_info();
    if (!b.commit) return fmt::format("tarvosk {} (built outside a git checkout: commit unknown)", b.version);
    return fmt::format("tarvosk {} (commit {}{})", b.version, *b.commit,
                       b.modified ? ", with uncommitted changes" : "");
}

}  // namespace tarvosk
