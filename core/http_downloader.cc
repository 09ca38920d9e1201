/*
 * Keeps the source address, length and sink of an HTTP download job; `start` takes no run, and
 * `stop` and `tick` do nothing.
 */
#include "http_downloader.h"

http_downloader::~http_downloader() { stop(); }

void http_downloader::set_source(const std::string& address, int64_t file_length) {
  address_ = address;
  file_length_ = file_length < 0 ? 0 : uint64_t(file_length);
}

bool http_downloader::start(uint32_t, uint32_t, uint32_t, uint32_t) { return false; }

void http_downloader::stop() {}

void http_downloader::tick(uint32_t) {}
