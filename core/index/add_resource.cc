/*
 * Builds and sends the POST that reports a video the index server did not know.
 * `add_resource_body` formats the rid, length, segment digests and address. `send_request`
 * prefixes that body with a request line and headers carrying its Content-Length. `send` runs the
 * exchange once, closes the socket and logs when no answer came.
 */
#include "index/add_resource.h"

#include "platform/log.h"
#include "shared/hex.h"

std::string add_resource_body(const rid& id, const digest_block& digests, uint64_t file_length,
                              const std::string& address) {
  std::string md5;
  // Each digest adds 32 lower-case hex characters, with no separator between digests; a count of 0
  // leaves md5 empty.
  for (int i = 0; i < digests.count; ++i) md5 += orvo::hex_lower(digests.digests[i], 16);
  return "<div id=\"ovdata_in\">rid=" + id.hex() + "||flen=" + std::to_string(file_length) +
         "||md5=" + md5 + "||scnt=1||url=" + address + "</div>\r\n\r\n";
}

add_resource::add_resource(const rid& id, const digest_block& digests, uint64_t file_length,
                           const std::string& address, const std::string& index_server)
    : id_(id), digests_(digests), file_length_(file_length), video_(address) {
  set_address(index_server + "/AddResource.aspx");
}

bool add_resource::send() {
  bool ok = run();
  close_socket();
  if (!ok)
    platform::debug_printf("index: the post of %s got no answer\n", video_.c_str());
  return ok;
}

bool add_resource::send_request() {
  const std::string body = add_resource_body(id_, digests_, file_length_, video_);
  return send_text("POST " + path() + " HTTP/1.1\r\nAccept: */*\r\n" + kUserAgent +
                   "Host: " + host() + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: Keep-Alive\r\n\r\n" + body);
}
