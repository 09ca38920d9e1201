// A fake proxy; FAKE_NO_OBJECT builds one whose `create` gives nothing.
#include "journal.h"
#include "proxy_base.h"

namespace {

class FakeProxy final : public proxy_base {
 public:
  void add_observer(observer*) override {}
  void stop() override {}
};

}  // namespace

extern "C" __attribute__((visibility("default"))) proxy_base* create(proxy_base** out, DataVault*, int) {
  pacectl_journal::add("proxy.create");
#ifdef FAKE_NO_OBJECT
  *out = nullptr;
#else
  static FakeProxy proxy;
  *out = &proxy;
  pacectl_journal::set_ptr("proxy", *out);
#endif
  return *out;
}
