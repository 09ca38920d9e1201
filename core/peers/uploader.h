#pragma once
// Serves the engine's cached videos to other peers. Not serving anyone yet.
#include <cstdint>

#include "shared/multi_thread.h"

class uploader : public multi_thread<uploader> {
 public:
  void uploader_tick(uint32_t tick);
};
