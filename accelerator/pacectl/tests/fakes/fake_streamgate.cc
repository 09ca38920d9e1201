// A fake stream server; FAKE_NO_CREATE builds one without the `create` export.
#include <string>

#include "journal.h"
#include "stream_gate_base.h"

namespace {

class FakeStreamGate final : public stream_gate_base {
 public:
  void start(core_base* engine, proxy_base* proxy, const char* folder_with_slash,
             const char* folder) override {
    // Joins the two folders with spaces, e.g. "stream.start /cache/x/ /cache/x"; the engine and
    // proxy pointers go into the pointer map for comparison.
    pacectl_journal::add(std::string("stream.start ") + folder_with_slash + " " + folder);
    pacectl_journal::set_ptr("stream_engine", engine);
    pacectl_journal::set_ptr("stream_proxy", proxy);
  }
  void set_disk_folder(const char*) override {}
  void stop() override {}
  void get_status(status*) override {}
  void release() override { delete this; }
  void set_close_index(int) override {}
};

}  // namespace

#ifndef FAKE_NO_CREATE
// Left out under FAKE_NO_CREATE, so that build exports only destory.
extern "C" __attribute__((visibility("default"))) stream_gate_base* create(stream_gate_base** out, int) {
  pacectl_journal::add("stream.create");
  *out = new FakeStreamGate;
  return *out;
}
#endif

// Journaled even for null, so the test sees the controller's destroy order.
extern "C" __attribute__((visibility("default"))) void destory(stream_gate_base** p) {
  pacectl_journal::add("stream.destory");
  if (p && *p) delete static_cast<FakeStreamGate*>(*p);
}
