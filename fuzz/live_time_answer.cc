// Any bytes as the body of a time server's query answer, handed to a download module whose NAT
// module, storage and adapters are stand-ins: first as its first answer (the set-up), then again
// as a later one, then the runtime record is filled.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "module/download_module.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "fakes/fake_parts.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace livepeer;
  static fakes::FakeClock clock(5000, 1700000000);
  static bool public_is_local = false;
  fakes::FakeStorage* storage = nullptr;
  download_env env;
  env.random = [] { return 3u; };
  env.adapter_mac = [](uint32_t) { return std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 0, 0}; };
  env.port_taken = [](uint16_t port) { return port < 20802; };
  env.public_is_local = &public_is_local;
  env.make_nat_module = [](I_nat_handler*) { return new fakes::FakeNat; };
  env.make_storage = [&storage] {
    storage = new fakes::FakeStorage;
    return storage;
  };
  create_params params;
  params.program_id = "p";
  params.stream_id = "s";
  params.tracker = "127.0.0.1:9001";
  params.time_server = "127.0.0.1:9002";
  params.broker = "127.0.0.1:9000";
  params.dts = "127.0.0.1:9004";
  C_download_module module(params, env);
  module.start(nullptr);

  // The time server always terminates the body; the length counts the bytes before it.
  const std::string body(reinterpret_cast<const char*>(data), size);
  size_t lines = 1;
  for (char c : body) lines += c == '\n';
  module.on_time_answer(body.c_str(), uint32_t(size), size % 2 == 0);
  module.on_time_answer(body.c_str(), uint32_t(size), false);
  if (module.tracker()) check(module.peer_port() == 20802);
  if (storage) check(size_t(storage->count()) <= lines);

  runtime_info record;
  record.clear();
  runtime_output out;
  out.record = &record;
  module.fill_runtime_info(out);
  check(out.count <= 100);
  if (!storage) check(out.count == 0 && record.runtime_info_version() == 0);
  return 0;
}
