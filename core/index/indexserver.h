#pragma once
// The engine's client of its index server and of the name server: the tracker list (fetched once,
// from create), one resource request per video address (made by the first lookup, kept with its
// answer for the engine's life), the posts of videos the index server did not know, and the
// alternate addresses of a video.
//
// The client's lock guards the request map and is never held during network I/O: every request
// runs on a thread of its own, and destruction ends each one (its socket is shut down) and waits
// for it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "index/index_client.h"
#include "base/rid.h"
#include "shared/multi_thread.h"
#include "index/tracker_policy.h"

class add_resource;
class resource_policy;

class indexserver : public index_client, public multi_thread<indexserver> {
 public:
  static constexpr int kMaxTrackers = tracker_table::kMaxTrackers;

  indexserver();
  ~indexserver() override;

  // Starts fetching the tracker list from the configured index server (from `create`).
  void start_tracker();
  // Trackers of the ready table; 0 while the list is not fetched.
  uint8_t tracker_count();
  bool trackers_ready();
  tracker_table trackers();
  // A tracker table given as if fetched (tests, and a caller that knows its trackers).
  void set_trackers(const tracker_table& table);

  uint8_t index_lookup(const std::string& address, rid& out_rid, digest_block& out) override;
  void post_add_resource(const rid& id, const digest_block& digests, uint64_t file_length,
                         const std::string& address) override;
  bool index_settled(const std::string& address) override;
  // Up to three other addresses of a video, from the name server at `name_server_address`; asked
  // only for a video whose resource request (under `video_address`, without its query) exists.
  // Blocks for the exchange.
  void lookup_alternates(const std::string& name_server_address, const std::string& video_address,
                         std::string& first, std::string& second, std::string& third);

  // Ends every request in flight and makes later ones fail at once (the engine's shutdown).
  void abort_requests();

  // How often lookup_alternates was asked, and the address it was asked last.
  uint32_t alternates_asked();
  std::string last_alternates_address();

 private:
  struct post;

  tracker_policy tracker_;
  std::map<std::string, std::unique_ptr<resource_policy>> requests_;
  std::vector<std::unique_ptr<post>> posts_;
  bool aborted_ = false;
  uint32_t alternates_asked_ = 0;
  std::string last_alternates_address_;
};
