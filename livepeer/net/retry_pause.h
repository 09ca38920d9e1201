#pragma once
// The pause a client keeps after a failure before it tries again, so that a dead or refusing
// server is not asked at loop speed: `first` ms after the first failure, doubling while failures
// go on, at most `longest`; a success ends it.
#include <cstdint>

namespace livepeer {

class retry_pause {
 public:
  retry_pause(uint32_t first, uint32_t longest) : first_(first), longest_(longest) {}

  // True while the pause after the last failure runs.
  bool waiting(uint32_t now) const { return wait_ != 0 && uint32_t(now - failed_at_) < wait_; }
  void failed(uint32_t now) {
    wait_ = wait_ == 0 ? first_ : (wait_ >= longest_ / 2 ? longest_ : wait_ * 2);
    failed_at_ = now;
  }
  void succeeded() { wait_ = 0; }
  // The current pause; 0 when none.
  uint32_t wait() const { return wait_; }

 private:
  uint32_t first_;
  uint32_t longest_;
  uint32_t wait_ = 0;
  uint32_t failed_at_ = 0;
};

}  // namespace livepeer
