#pragma once
// The post of a video that the index server did not know ("/AddResource.aspx"): its rid, length,
// segment digests and address. Only the status of the answer is read.
#include <cstdint>
#include <string>

#include "net/http_base.h"
#include "index/index_client.h"
#include "base/rid.h"

// `<div id="ovdata_in">rid=..||flen=..||md5=..||scnt=1||url=..</div>` and CR LF CR LF, hex in
// lower case.
std::string add_resource_body(const rid& id, const digest_block& digests, uint64_t file_length,
                              const std::string& address);

class add_resource : public http_base {
 public:
  add_resource(const rid& id, const digest_block& digests, uint64_t file_length,
               const std::string& address, const std::string& index_server);

  // Sends the post and reads the answer's head (blocking, within the time-outs).
  bool send();

 protected:
  bool send_request() override;

 private:
  rid id_;
  digest_block digests_;
  uint64_t file_length_;
  std::string video_;
};
