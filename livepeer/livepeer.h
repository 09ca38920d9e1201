#pragma once
// The registry of live streams, as the service frame and the control port see it.
#include <cstdint>
#include <functional>
#include <string>

#include "create_params.h"

namespace livepeer {

class I_config_session;

struct stream_ids {
  std::string program_id;
  std::string stream_id;
};

// What query_state fills: the 206-byte runtime record (cleared by the caller), the segment bitmap
// and the number of listed segments.
struct runtime_output {
  uint8_t* record = nullptr;
  uint32_t bitmap = 0;
  uint32_t count = 0;
};

class I_livepeer {
 public:
  virtual ~I_livepeer() = default;
  // The RTMP port actually listened on (the given one or the next free one), 0 on failure.
  virtual uint16_t start_amf(uint16_t port) = 0;
  virtual uint32_t create(const create_params& params) = 0;  // module handle, 0 on failure
  virtual uint32_t destroy(uint32_t handle) = 0;             // remaining use count
  virtual bool query_state(const stream_ids& ids, runtime_output& out) = 0;
  virtual bool query_parameters(const stream_ids& ids, char* buffer, uint32_t size) = 0;
  virtual bool step() = 0;
  virtual I_config_session* set_rules(I_config_session* section) = 0;
};

I_livepeer* create_livepeer();

// Tests replace the factory; an empty function restores create_livepeer.
void set_livepeer_factory(std::function<I_livepeer*()> factory);
I_livepeer* make_livepeer();

}  // namespace livepeer
