#pragma once
// The outside servers the engine talks to. Their addresses are ours to choose: they are read once
// from the environment by `create`. The defaults are names under the reserved ".invalid" domain,
// which no resolver answers: an engine without settings reaches no machine.
//   ORVO_CORE_INDEX_SERVER  index server base address   (default "http://index.orvo.invalid")
//   ORVO_CORE_NAME_SERVER   name server through "/ns?f=" (default "http://ns.orvo.invalid/ns?f=")
//   ORVO_CORE_STATS_HOST    statistics host; the report adds ":8088" (default "stats.orvo.invalid")
#include <string>

struct outside_hosts {
  std::string index_server = "http://index.orvo.invalid";
  std::string name_server = "http://ns.orvo.invalid/ns?f=";
  std::string stats_host = "stats.orvo.invalid";

  // The defaults, each replaced by its environment variable when that is set and not empty.
  static outside_hosts from_environment();
};
