#pragma once
// The owner of the engine's cache folder and its files. For now a minimal store under one lock: a
// video being fetched lives in the sparse file "<folder><name>.core.tmp", which takes the name
// "<folder><name>" once complete. It knows of no cached segments (has_data is false). A name that
// would leave the folder (empty, absolute, "." or "..", or with a "/") is refused.
#include <cstdint>
#include <string>

#include "shared/multi_thread.h"
#include "stream.h"

class file_manager : public stream, public multi_thread<file_manager> {
 public:
  file_manager() = default;
  ~file_manager() override = default;

  // Takes the folder (which ends with "/") once; an empty folder is refused.
  void start(const std::string& folder);
  // Ends the folder scan and waits for it.
  void stop_scan();
  // The next cached file due for an announcement; false when there is none.
  bool next_announce(uint32_t tick, rid& out);
  // Lets go of the cached units of the video at `address`.
  void drop_cached_units(const std::string& address);

  bool pick_resource(rid& out) override;
  bool has_data(const rid& id, uint32_t offset_low, uint32_t offset_high) override;
  bool read(std::string& name, const rid& id, uint64_t offset, uint8_t* buffer, uint32_t length,
            int32_t& bytes_read) override;
  void write(std::string& name, const rid& id, uint64_t offset, const uint8_t* data,
             uint32_t length, uint64_t file_length) override;
  void complete(std::string& name, rid& id) override;
  void remove(const std::string& name) override;
  void segment_done(const std::string& name, const rid& id, uint64_t offset, uint32_t length,
                    const uint8_t digest[16]) override;
  std::string directory() override;
  void resource_id(const std::string& name, rid& out) override;
  void set_data_vault(DataVault* store) override;

  DataVault* records();

 private:
  // "<folder><name>", or "" for a name that would leave the folder (logged once per store).
  std::string path_of(const std::string& name);

  std::string directory_;
  bool stopped_ = true;
  DataVault* records_ = nullptr;
  bool refused_logged_ = false;
};
