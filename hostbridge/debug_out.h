#pragma once
// The bridge's debug output (OutputDebugString in the shell's process): one message per call, the
// texts byte for byte.
#include <string_view>

#include "platform/log.h"

namespace SESSION {

inline void DebugOut(std::string_view text) {
  platform::log_write(platform::LogChannel::Debug, text);
}

}  // namespace SESSION
