#pragma once
// The HTTP source as the download module sees it: tasks are numbered handles (1, 2, ...) and
// nothing goes out. Records the tasks asked for and cancelled and the parameter texts.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "module/download_source.h"
#include "fake_parts.h"

namespace livepeer::fakes {

class FakeSource : public I_download_source {
 public:
  explicit FakeSource(Events* events = nullptr) : events_(events) {}

  source_task* create_task(int64_t id, int32_t timeout) override {
    created.emplace_back(id, timeout);
    note(events_, "source.create " + std::to_string(id));
    if (refuse) return nullptr;
    return reinterpret_cast<source_task*>(uintptr_t(created.size()));
  }
  void cancel_task(source_task* t) override { cancelled.push_back(uintptr_t(t)); }
  void set_parameters(const std::string& text) override { texts.push_back(text); }
  bool step() override { return false; }
  void i_onAccept(conn_t, socket_t, uint32_t, uint16_t, uint32_t, uint16_t) override {}
  void i_onConnect(socket_t, conn_t, void*) override {}
  bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return true; }
  void i_onBreak(conn_t, void*) override {}
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
  const char* state_text() override { return ""; }

  // The block ids of the tasks asked for, in order.
  std::vector<int64_t> created_ids() const {
    std::vector<int64_t> ids;
    for (const auto& c : created) ids.push_back(c.first);
    return ids;
  }
  // The handle the newest task got.
  source_task* last_task() const { return reinterpret_cast<source_task*>(uintptr_t(created.size())); }

  std::vector<std::pair<int64_t, int32_t>> created;  // block id, timeout
  std::vector<uintptr_t> cancelled;
  std::vector<std::string> texts;
  source_params params;
  bool refuse = false;

 private:
  Events* events_;
};

}  // namespace livepeer::fakes
