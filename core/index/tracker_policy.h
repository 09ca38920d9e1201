#pragma once
// The engine's list of trackers, fetched once from the index server ("/GetTrackerList.aspx") on a
// thread of its own when the engine is created. Nothing is retried: after a failure the table
// stays empty for the engine's life.
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "net/http_base.h"

struct tracker_entry {
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // network order
  uint8_t group = 0;
};

struct tracker_table {
  static constexpr int kMaxTrackers = 64;
  uint8_t count = 0;  // as announced (at most 64); entries past the ones read stay zero
  tracker_entry entries[kMaxTrackers];
};

// The tracker answer's body: lower-cased, the marker id="ovdata", "count=" (more than 64 counts
// as 64), "||trackers=" and entries "group:address:port;" with the address and the port as
// decimals in host order. False (the table untouched) without the marker, the count or the list.
bool parse_tracker_body(std::string_view body, tracker_table& out);

class tracker_policy : public http_base {
 public:
  tracker_policy() = default;
  // Ends the request in flight and waits for the thread.
  ~tracker_policy() override;

  // Starts the fetch from the index server at `index_server` (once; nothing when the table
  // already has a count).
  void start(const std::string& index_server);
  bool ready();
  // A copy of the table; its count reads 0 until it is ready.
  tracker_table table();
  // Takes `table` as if it had been fetched (the table becomes ready).
  void use_table(const tracker_table& table);

 protected:
  bool send_request() override;

 private:
  void fetch();

  tracker_table table_;
  bool ready_ = false;
  std::thread thread_;
};
