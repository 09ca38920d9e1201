#pragma once
// The service's log sink interface.

namespace livepeer {

class I_error_log {
 public:
  virtual ~I_error_log() = default;
  virtual void write(const char* text) = 0;
  virtual void write2(const char* a, const char* b) = 0;  // does nothing in every sink
};

}  // namespace livepeer
