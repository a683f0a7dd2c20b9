#include "runtime/runtime_config.hpp"

#include <spdlog/spdlog.h>

namespace velto {

nlohmann::json parse_config(std::string_view text) {
    try {
        // Strict: exceptions on, no callback, no comments, nothing but white space after the value.
        return nlohmann::json::parse(text, nullptr, true, false);
    } catch (const nlohmann::json::parse_error& e) {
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
