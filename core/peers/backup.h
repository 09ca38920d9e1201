#pragma once
// The engine's pool of candidate peers. Empty for now.
#include <cstdint>

#include "shared/multi_thread.h"

class backup : public multi_thread<backup> {
 public:
  void backup_tick(uint32_t tick);
};
