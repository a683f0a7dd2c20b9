// The processor's vendor text, as the processor reports it, for choices that differ between
// processor makers (how far ahead the ring fetches).
#pragma once

#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace velto {

/// "GenuineIntel", "AuthenticAMD", "HygonGenuine", ...; empty on processors without `cpuid`.
inline std::string cpu_vendor() {
#if defined(__x86_64__)
    unsigned max_leaf = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, max_leaf, ebx, ecx, edx);
    char vendor[12];  // the text comes in ebx, edx, ecx
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    return std::string(vendor, sizeof vendor);
#else
    return {};
#endif
}

}  // namespace velto
