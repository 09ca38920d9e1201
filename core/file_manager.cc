#include "file_manager.h"

void file_manager::start(const std::string& folder) {
  guard g(this);
  if (!stopped_ || folder.empty()) return;
  stopped_ = false;
  size_t slash = folder.rfind('/');
  directory_ = (slash == std::string::npos ? folder : folder.substr(0, slash)) + "/";
}

void file_manager::stop_scan() {}

bool file_manager::next_announce(uint32_t, rid&) { return false; }

void file_manager::drop_cached_units(const std::string&) {}

bool file_manager::pick_resource(rid&) { return false; }

bool file_manager::has_data(const rid&, uint32_t, uint32_t) { return false; }

bool file_manager::read(std::string&, const rid&, uint64_t, uint8_t*, uint32_t,
                        int32_t& bytes_read) {
  bytes_read = 0;
  return true;
}

void file_manager::write(std::string&, const rid&, uint64_t, const uint8_t*, uint32_t, uint64_t) {}

void file_manager::complete(std::string&, rid&) {}

void file_manager::remove(const std::string&) {}

void file_manager::segment_done(const std::string&, const rid&, uint64_t, uint32_t,
                                const uint8_t[16]) {}

std::string file_manager::directory() {
  guard g(this);
  return directory_;
}

void file_manager::resource_id(const std::string&, rid&) {}

void file_manager::set_data_vault(DataVault* store) {
  guard g(this);
  records_ = store;
}

DataVault* file_manager::records() {
  guard g(this);
  return records_;
}
