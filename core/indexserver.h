#pragma once
// The engine's client of its index server (trackers, resource records) and of the name server
// (alternate addresses of a video). For now it asks neither: the tracker table is never ready, no
// video is known, and there are no alternates.
#include <cstdint>
#include <mutex>
#include <string>

#include "rid.h"
#include "shared/multi_thread.h"

struct tracker_entry {
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // network order
  uint8_t group = 0;
};

class indexserver : public multi_thread<indexserver> {
 public:
  static constexpr int kMaxTrackers = 64;

  indexserver() = default;
  ~indexserver() override = default;

  // Trackers of the ready table; 0 while the list is not fetched.
  uint8_t tracker_count();
  // The resource record of a video: its rid (empty until known) and digests. The answer is the
  // unknown-resource flag.
  uint8_t index_lookup(const std::string& address, rid& out_rid, uint8_t& digest_count,
                       uint8_t* digests);
  // Up to three other addresses of a video, from the name server at `name_server_address`.
  void lookup_alternates(const std::string& name_server_address, std::string& first,
                         std::string& second, std::string& third);

  // How often lookup_alternates was asked, and the address it was asked last.
  uint32_t alternates_asked();
  std::string last_alternates_address();

 private:
  uint8_t count_ = 0;
  bool ready_ = false;
  tracker_entry trackers_[kMaxTrackers];
  uint32_t alternates_asked_ = 0;
  std::string last_alternates_address_;
};
