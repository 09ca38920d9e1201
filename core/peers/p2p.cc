#include "peers/p2p.h"

void p2p::set_source(const std::string& address, int64_t file_length) {
  address_ = address;
  file_length_ = file_length < 0 ? 0 : uint64_t(file_length);
}

bool p2p::start(uint32_t, uint32_t, uint32_t, uint32_t) { return true; }
