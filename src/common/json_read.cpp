#include "common/json_read.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace tarvosk::json {

namespace {

struct DuplicateKey {
    std::string key;
};

}  // namespace

Result<nlohmann::json> parse_rejecting_duplicates(std::string_view text) {
    using Json = nlohmann::json;
    std::vector<std::set<std::string>> open_objects;
    auto on_event = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            case Json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
                break;
            }
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text, on_event);
    } catch (const DuplicateKey& e) {
        return fail(fmt::format("duplicate field `{}`", e.key));
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace tarvosk::json
