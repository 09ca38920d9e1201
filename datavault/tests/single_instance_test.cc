// Every library of a process that links libDataVault.so sees the one set of records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "datavault/data_vault.h"
#include "platform/library.h"

namespace {

using InstanceFn = DataVault* (*)();
using SetFn = bool (*)(const char*, uint64_t);
using GetFn = bool (*)(const char*, uint64_t*);

// Holds the handle and the resolved exports of one probe library; a null member means loading or
// lookup failed.
struct Probe {
  void* library = nullptr;
  InstanceFn instance = nullptr;
  SetFn set = nullptr;
  GetFn get = nullptr;
};

Probe Open(const std::string& name) {
  Probe p;
  std::string error;
  p.library = platform::load_library(name, &error);  // RTLD_NOW | RTLD_LOCAL, program folder
  EXPECT_NE(nullptr, p.library) << error;
  // All three symbols must resolve; if one is missing, a failure is recorded but Open still
  // returns the partial probe.
  p.instance = reinterpret_cast<InstanceFn>(platform::get_proc(p.library, "probe_instance"));
  p.set = reinterpret_cast<SetFn>(platform::get_proc(p.library, "probe_set_length"));
  p.get = reinterpret_cast<GetFn>(platform::get_proc(p.library, "probe_get_length"));
  EXPECT_TRUE(p.instance && p.set && p.get);
  return p;
}

TEST(DataVaultProcess, TwoLocallyOpenedLibrariesShareTheRecords) {
  DataVault* own = &DataVault::Instance();
  Probe a = Open("libdatavault_probe_a.so");
  Probe b = Open("libdatavault_probe_b.so");
  ASSERT_TRUE(a.instance && b.instance);
  EXPECT_NE(a.library, b.library);

  // Both RTLD_LOCAL libraries must reach the same DataVault object as the test binary's own
  // Instance call.
  EXPECT_EQ(own, a.instance());
  EXPECT_EQ(own, b.instance());

  // The length 4294967296 needs all 64 bits of total_filelength.
  ASSERT_TRUE(a.set("0123456789abcdef0123456789abcdef.flv", 4294967296u));
  uint64_t length = 0;
  ASSERT_TRUE(b.get("0123456789abcdef0123456789abcdef.flv", &length));
  EXPECT_EQ(4294967296u, length);
  ASSERT_TRUE(b.set("other.flv", 7));
  ASSERT_TRUE(a.get("other.flv", &length));
  EXPECT_EQ(7u, length);
  // The sum through the test's own instance, 4294967296 + 7 = 4294967303, sees the records set by
  // both probes.
  EXPECT_EQ(4294967303u, own->getDownloadStatusInfo()->GetAllDownloadStatus()->total_filelength);

  platform::free_library(a.library);
  platform::free_library(b.library);
}

}  // namespace
