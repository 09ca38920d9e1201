/*
 * Pure helpers for the stream server: the key that groups requests for one video, the length of
 * the FLV head sent first, and the fixed HTTP answer header.
 */
#include "movie.h"

#include <cinttypes>
#include <cstdio>

#include "shared/coding.h"

std::string movie_key(std::string_view address) {
  size_t query = address.find('?');
  if (query != std::string_view::npos) address = address.substr(0, query);
  std::string_view head = address;
  size_t scheme = address.find("://");
  if (scheme != std::string_view::npos) {
    size_t slash = address.find('/', scheme + 3);
    if (slash != std::string_view::npos) head = address.substr(0, slash);
  }
  size_t last = address.rfind('/');
  std::string key(head);
  if (last != std::string_view::npos) key.append(address.substr(last));
  return key;
}

uint32_t flv_head_length(const uint8_t* bytes, size_t held, uint64_t video_size) {
  uint64_t length = 13;
  // Byte 13 is the first tag's type and bytes 14 to 16 its big-endian data size; a size of 300
  // gives a head of 323.
  if (held >= 17 && bytes[13] == 0x12) length = 23 + uint64_t(orvo::DecodeFixed24BE(bytes + 14));
  if (length > video_size) length = video_size;
  return uint32_t(length);
}

std::string answer_header(uint64_t video_size) {
  char buf[512];
  // The size as an unsigned decimal: the whole length, also from 2 GiB on.
  int n = snprintf(buf, sizeof buf,
                   "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
                   "Content-Length: %" PRIu64 "\r\nDate: Wed, 22 Apr 2009 01:34:59 GMT\r\n"
                   "Content-Type: video/x-flv\r\nServer: nginx/0.7.60\r\n"
                   "Last-Modified: Mon, 23 Feb 2009 05:07:11 GMT\r\nCache-Control: no-cache\r\n"
                   "Accept-Ranges: bytes\r\n\r\n",
                   video_size);
  // The fixed text plus at most 20 digits fits in 512 bytes, so n is the written length.
  return std::string(buf, size_t(n));
}
