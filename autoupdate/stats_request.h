#pragma once
// The signed statistics request: how long the run took and the machine id, URL-encoded and
// signed with MD5 over the lower-cased text and a salt the statistics server knows.
#include <cstdint>
#include <string>

namespace OrvoAutoUpdate {

// The request's address for a run of `elapsed_ms` (counted in whole seconds), after `prefix` (the
// configured "/root/stats_xml_url"); "" when the machine id "uid" cannot be read.
std::string StatsUrl(const std::string& prefix, uint32_t elapsed_ms);

// Fetches StatsUrl once; the answer is not used.
void SendStats(const std::string& prefix, uint32_t elapsed_ms);

}  // namespace OrvoAutoUpdate
