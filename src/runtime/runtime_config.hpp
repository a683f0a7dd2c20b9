// The runtime's configuration document: parsing the JSON text once at construction, and reading
// each entry of "sources" into a SourceConfig when the runtime starts. Called on the runtime's
// (Python) thread only.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velto {

/// One entry of "sources", carried from the runtime to a driver's constructor, which copies it.
struct SourceConfig {
    std::string id = "unknown";
    std::string protocol = "mock";
    nlohmann::json options = nlohmann::json::object();
};

/// Strict parse of the whole text, nesting limited to kMaxJsonDepth. Any error of the JSON
/// library (bad text, too deep, a number beyond a double) is logged and gives an empty object;
/// only running out of memory propagates.
nlohmann::json parse_config(std::string_view text);

/// Throws the JSON library's type_error for an entry that is not an object or an "id"/"protocol"
/// that is not a string.
SourceConfig read_source_config(const nlohmann::json& entry);

}  // namespace velto
