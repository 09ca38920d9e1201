// A fake engine: records what the pace controller asks of it.
#include "core_base.h"
#include "journal.h"

namespace {

class FakeCore final : public core_base {
 public:
  bool start(const char*) override { return true; }
  void shutdown() override {}
  void stop() override {}
  void add_download(const char*, const char*) override {}
  int remove_download(const char*) override { return 0; }
  void get_address(int*, short*) override {}
  int read(const char*, uint32_t, uint32_t, char*, int, int) override { return 0; }
  int64_t get_length(const char*) override { return 0; }
  void get_status(status*) override {}
  void release() override { delete this; }
  // Keeps the pointer received, so the test can check it is the controller's IStatusView base and
  // not its ISpeedUp address.
  void set_status_view(IStatusView* view) override {
    pacectl_journal::add("core.set_status_view");
    pacectl_journal::set_ptr("status_view", view);
  }
  void set_data_vault(DataVault*) override {}
  int64_t set_context(void* c) override { return reinterpret_cast<int64_t>(c); }
  void find_download(const char*) override {}
};

}  // namespace

// Records the DataVault pointer passed in and the new engine's address for the test to compare,
// and returns the context as a number.
extern "C" __attribute__((visibility("default"))) int64_t create(core_base** out, DataVault* store, void* context) {
  pacectl_journal::add("core.create");
  pacectl_journal::set_ptr("core_records", store);
  *out = new FakeCore;
  pacectl_journal::set_ptr("engine", *out);
  return reinterpret_cast<int64_t>(context);
}

// The call is journaled before the null check, so even a destory with nothing to delete is visible
// to the test.
extern "C" __attribute__((visibility("default"))) void destory(core_base** pp) {
  pacectl_journal::add("core.destory");
  if (pp && *pp) delete static_cast<FakeCore*>(*pp);
}
