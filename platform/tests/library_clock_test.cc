/*
 * Tests how Windows library and program names map to file names here, how the fake service library
 * is loaded by a Windows-style name, case-insensitively and by path, and where ServiceMain's
 * module path points. It also tests the injectable clock behind GetTickCount, Sleep and unix_time,
 * including a 32-bit tick wrap and the restoring of the system clock.
 */
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/library.h"

namespace {

TEST(Library, WindowsNamesMapToTheProgramFolder) {
  // A .dll of any case becomes lib<name>.so with the folder dropped, and other names keep their
  // form. A program name loses its folder and its .exe; a.dll.bak is left alone because .dll is
  // not its last suffix.
  const struct {
    const char* in;
    const char* library;
    const char* program;
  } cases[] = {
      {"X.dll", "libX.so", "X.dll"},
      {"core.DLL", "libcore.so", "core.DLL"},
      {"C:\\Program Files\\Orvo\\proxy.dll", "libproxy.so", "proxy.dll"},
      {"hostbridge_client", "hostbridge_client", "hostbridge_client"},
      {"a.dll.bak", "a.dll.bak", "a.dll.bak"},
      {"%SystemRoot%\\System32\\svchost.exe", "svchost.exe", "svchost"},
      {"OrvoVAClient.EXE", "OrvoVAClient.EXE", "OrvoVAClient"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::library_file_name(c.in), c.library) << c.in;
    EXPECT_EQ(platform::program_file_name(c.in), c.program) << c.in;
  }
}

TEST(Library, LoadsADllNameFromTheProgramFolder) {
  std::string err;
  void* lib = platform::load_library("platform_fake_service.dll", &err);
  ASSERT_NE(lib, nullptr) << err;
  const void* entry = platform::get_proc(lib, "ServiceMain");
  ASSERT_NE(entry, nullptr);
  std::string path;
  ASSERT_TRUE(platform::module_path_of(entry, path));
  // The module path proves that the file loaded is the mapped .so in the program folder.
  EXPECT_EQ(path, platform::program_folder() + "/libplatform_fake_service.so");
  platform::free_library(lib);

  EXPECT_EQ(platform::load_library("no_such_library.dll", &err), nullptr);
  // The error text names the mapped file that was looked for, not the name that was asked for.
  EXPECT_NE(err.find("libno_such_library.so"), std::string::npos) << err;
}

// As on Windows, the case of the name does not matter when the exact file is absent.
TEST(Library, FindsANameOfAnotherCase) {
  std::string err;
  void* lib = platform::load_library("\\PLATFORM_Fake_Service.DLL", &err);
  ASSERT_NE(lib, nullptr) << err;
  std::string path;
  ASSERT_TRUE(platform::module_path_of(platform::get_proc(lib, "ServiceMain"), path));
  EXPECT_EQ(path, platform::program_folder() + "/libplatform_fake_service.so");
  platform::free_library(lib);

  // A path (the pace controller names its partners so) is matched the same way in its folder.
  lib = platform::load_library(platform::program_folder() + "/LIBPLATFORM_FAKE_SERVICE.so", &err);
  ASSERT_NE(lib, nullptr) << err;
  platform::free_library(lib);

  EXPECT_EQ(platform::load_library("NO_SUCH_LIBRARY.dll", &err), nullptr);
  EXPECT_NE(err.find("libNO_SUCH_LIBRARY.so"), std::string::npos) << err;
}

// Time moves only through sleep_ms, so tick arithmetic is exact, and unix time is fixed.
class FakeClock : public platform::Clock {
 public:
  uint32_t now = 0;
  uint32_t slept = 0;
  uint32_t tick_ms() override { return now; }
  int64_t unix_seconds() override { return 1700000000; }
  void sleep_ms(uint32_t ms) override {
    slept += ms;
    now += ms;
  }
};

TEST(Clock, TickWrapsThroughTheInjectedClock) {
  FakeClock fake;
  // 0xFFFFFFF0 plus 0x20 wraps to 0x10, while unsigned subtraction still gives 0x20.
  fake.now = 0xFFFFFFF0u;
  platform::set_clock(&fake);
  const uint32_t start = platform::GetTickCount();
  platform::Sleep(0x20);
  const uint32_t now = platform::GetTickCount();
  EXPECT_EQ(now, 0x10u);
  EXPECT_EQ(uint32_t(now - start), 0x20u);
  EXPECT_TRUE(uint32_t(now - start) >= 0x20u);   // a 32 ms time-out is due across the wrap
  EXPECT_FALSE(uint32_t(now - start) >= 0x21u);
  EXPECT_EQ(fake.slept, 0x20u);
  EXPECT_EQ(platform::unix_time(), 1700000000);
  platform::set_clock(nullptr);
  // Passing nullptr restores the system clock, which the real-time check below then uses.
  EXPECT_EQ(&platform::clock(), &platform::system_clock());
  const uint32_t a = platform::GetTickCount();
  platform::Sleep(5);
  EXPECT_GE(uint32_t(platform::GetTickCount() - a), 5u);
}

}  // namespace
