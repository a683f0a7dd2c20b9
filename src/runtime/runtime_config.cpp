#include "runtime/runtime_config.hpp"

#include <spdlog/spdlog.h>

#include "json/bounded_json.hpp"

namespace velto {

nlohmann::json parse_config(std::string_view text) {
    try {
        // Strict, with the nesting limit: start() copies each entry's options, and a copy
        // recurses once per level.
        return parse_bounded_json(text);
    } catch (const nlohmann::json::exception& e) {
        // Every error of the library, not only parse errors: a number beyond a double (1e400),
        // even under a key nobody reads, is a text the runtime cannot read, not a reason to
        // fail construction. Memory exhaustion is no library error and still propagates.
        spdlog::error("Failed to parse config: {}", e.what());
        return nlohmann::json::object();
    }
}

SourceConfig read_source_config(const nlohmann::json& entry) {
    SourceConfig config;
    // value() throws type_error 306 for an entry that is not an object, and get<std::string>()
    // inside it type_error 302 for a present key that is not a string; both go to the caller.
    config.id = entry.value("id", std::string("unknown"));
    config.protocol = entry.value("protocol", std::string("mock"));
    config.options = entry.value("options", nlohmann::json::object());
    return config;
}

}  // namespace velto
