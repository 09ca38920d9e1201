#pragma once
// An HTTP source of a download job: fetches runs of 128 KB units with Range requests on a thread of
// its own. For now it takes no runs (start answers false) and measures nothing.
#include <cstdint>
#include <string>

#include "downloader.h"
#include "shared/multi_thread.h"

class http_downloader : public downloader, public multi_thread<http_downloader> {
 public:
  http_downloader() = default;
  ~http_downloader() override;

  void set_source(const std::string& address, int64_t file_length) override;
  void set_sink(recv_handler* sink) override { sink_ = sink; }
  bool start(uint32_t offset_low, uint32_t offset_high, uint32_t length, uint32_t tick) override;
  void stop() override;
  void tick(uint32_t tick) override;
  bool idle() override { return true; }
  float speed() override { return 0.0f; }

  const std::string& address() const { return address_; }
  uint64_t file_length() const { return file_length_; }
  recv_handler* sink() const { return sink_; }

 private:
  std::string address_;
  uint64_t file_length_ = 0;
  recv_handler* sink_ = nullptr;
};
