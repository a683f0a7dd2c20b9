// One entry of a runtime configuration's "sources": what a driver is built from. The runtime reads
// it on its thread and hands it to the driver's constructor, which copies what it needs.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velto {

struct SourceConfig {
    std::string id = "unknown";
    std::string protocol = "mock";
    nlohmann::json options = nlohmann::json::object();
};

}  // namespace velto
