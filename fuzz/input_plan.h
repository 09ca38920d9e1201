#pragma once
// The input of a target that feeds a byte stream in pieces: its first byte says how many plan
// bytes follow (its value modulo `max_plan`, plus one), the plan bytes choose the cuts and the
// events between them, and the rest is the stream.
#include <cstddef>
#include <cstdint>

struct input_plan {
  uint8_t first = 0;
  const uint8_t* plan = nullptr;
  size_t plan_len = 0;
  const uint8_t* rest = nullptr;
  size_t left = 0;
};

// False when the input is shorter than its plan.
inline bool split_input(const uint8_t* data, size_t size, input_plan& out, size_t max_plan = 8) {
  if (size < 1) return false;
  out.first = data[0];
  out.plan_len = data[0] % max_plan + 1;
  if (size < 1 + out.plan_len) return false;
  out.plan = data + 1;
  out.rest = data + 1 + out.plan_len;
  out.left = size - 1 - out.plan_len;
  return true;
}
