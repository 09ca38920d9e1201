/*
 * Keeps the tracker and lookup entry points under the object's lock but makes no request:
 * tracker_count reads 0 while ready_ is false, index_lookup clears its outputs and answers 0, and
 * lookup_alternates only counts the call and records the address.
 */
#include "indexserver.h"

uint8_t indexserver::tracker_count() {
  guard g(this);
  return ready_ ? count_ : 0;
}

uint8_t indexserver::index_lookup(const std::string&, rid& out_rid, uint8_t& digest_count,
                                  uint8_t*) {
  guard g(this);
  out_rid = rid{};
  digest_count = 0;
  return 0;
}

void indexserver::lookup_alternates(const std::string& name_server_address, std::string& first,
                                    std::string& second, std::string& third) {
  {
    guard g(this);
    ++alternates_asked_;
    last_alternates_address_ = name_server_address;
  }
  first.clear();
  second.clear();
  third.clear();
}

uint32_t indexserver::alternates_asked() {
  guard g(this);
  return alternates_asked_;
}

std::string indexserver::last_alternates_address() {
  guard g(this);
  return last_alternates_address_;
}
