/*
 * Every stream slot here is a no-op. Nothing is picked, held or found. Reads succeed with zero
 * bytes read, not a failure. Writes, completions and segment reports all answer outcome::stored,
 * and the rest return nothing.
 */
#pragma once
// A cache that holds nothing and stores nothing, for fakes that answer only some of the slots.
#include <string>

#include "base/stream.h"

class stub_stream : public stream {
 public:
  bool pick_resource(rid&) override { return false; }
  bool has_data(const rid&, uint32_t, uint32_t) override { return false; }
  bool holds_segment(const std::string&, uint64_t, uint8_t*, bool& recorded) override {
    recorded = false;
    return false;
  }
  bool read(std::string&, const rid&, uint64_t, uint8_t*, uint32_t, int32_t& bytes_read) override {
    bytes_read = 0;
    return true;
  }
  outcome write(std::string&, const rid&, uint64_t, const uint8_t*, uint32_t, uint64_t) override {
    return outcome::stored;
  }
  outcome complete(std::string&, rid&) override { return outcome::stored; }
  void remove(const std::string&) override {}
  outcome segment_done(const std::string&, const rid&, uint64_t, uint32_t,
                       const uint8_t*) override {
    return outcome::stored;
  }
  void forget_segment(const std::string&, const rid&, uint64_t) override {}
  std::string directory() override { return ""; }
  void resource_id(const std::string&, rid&) override {}
  void set_data_vault(DataVault*) override {}
};
