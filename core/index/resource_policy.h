#pragma once
// The index server's record of one video address ("/GetRidByUrl.aspx"), asked once on a thread of
// its own when the request is made; the answer (or its absence) stays for the engine's life. The
// same object asks the name server for the video's alternate addresses.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "net/http_base.h"
#include "index/index_client.h"
#include "base/rid.h"

struct resource_record {
  bool done = false;    // the index server knows the video: rid, length and digests are set
  uint8_t unknown = 0;  // the index server does not know the video (or its answer was malformed)
  digest_block digests;
  rid id;
  uint64_t file_length = 0;
  bool ended = false;  // the request is over, with or without a record
};

// The resource answer's body, lower-cased: without the marker id="ovdata" nothing is set (false);
// "not found" after it, or a missing "rid=" + 32 hex digits, "||flen=" or "||md5=", marks the
// video unknown; otherwise the record is done with floor(rest / 32) digests (at most 192) after
// "||md5=". Hex digits are not checked, but nothing past the body is read.
bool parse_resource_body(std::string_view body, resource_record& out);
// Up to three alternate addresses: the lower-cased lines of the body, each ended by "\n"; an empty
// line leaves its place empty.
void split_alternates(std::string_view body, std::string out[3]);
// The scheme's "//" stays; after it, every run of "/" becomes one.
std::string collapse_slashes(const std::string& address);
// Percent-encodes every byte outside 0x21-0x7E, so that an address cannot break a request line.
std::string escape_request_bytes(const std::string& text);
// The process-wide session number of the next resource request: 1, 2, 3...
int next_session_number();

class resource_policy : public http_base {
 public:
  // Starts the request for `video_address` (without its query) at the index server's address.
  resource_policy(const std::string& video_address, const std::string& index_server);
  // Ends the requests in flight (the record's and an alternates one) and waits for the thread.
  ~resource_policy() override;

  resource_record record();
  const std::string& video_address() const { return video_address_; }
  int session() const { return session_; }

  // Asks the name server at `name_server_address` for the alternates (blocking, one exchange at a
  // time); out gets them, empty where there are none.
  void ask_alternates(const std::string& name_server_address, std::string out[3]);
  // Ends every request of this object in flight, now and later.
  void abort_all();

 protected:
  bool send_request() override;

 private:
  void fetch();

  const std::string video_address_;
  resource_record record_;  // under the object's lock
  std::string alternates_[3];
  int session_ = 0;
  std::thread thread_;

  std::mutex alternates_mutex_;  // one name-server exchange at a time
  std::mutex in_flight_mutex_;
  http_base* alternates_in_flight_ = nullptr;  // under in_flight_mutex_
  bool aborted_ = false;                       // under in_flight_mutex_
};
