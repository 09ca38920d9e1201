// The statistics report's address.
#include <gtest/gtest.h>

#include <clocale>

#include "download/report_worker.h"

namespace {

TEST(ReportAddress, ParametersInOrder) {
  rid id;
  // Each byte is i*17, so the bytes run 0x00, 0x11, 0x22 … 0xff (for example i=10 gives 170, which
  // is 0xaa), and the hex digest in the address reads as the pairs 00112233…ff.
  for (int i = 0; i < 16; ++i) id.bytes[i] = uint8_t(i * 17);
  status s{};
  s.p2p_download_count = 3;
  s.p2p_upload_speed = 0.0f;
  s.p2p_download_speed = 1.5f;
  s.http_download_speed = 1234.25f;
  s.http_accelerator_count = 9;  // not reported
  // The id 4294967295u is the largest uint32_t, so it checks that id is printed unsigned. vip
  // carries p2p_download_count, and each speed is printed with two decimals.
  EXPECT_EQ(report_address("stats.example", 4294967295u, id, s),
            "http://stats.example:8088/index.html?logtype=acc&id=4294967295"
            "&md5=00112233445566778899aabbccddeeff&vip=3&p2pul=0.00&p2pdl=1.50&httpdl=1234.25");
}

TEST(ReportAddress, EmptyRidIs32Zeros) {
  EXPECT_EQ(report_address("127.0.0.1", 0, rid{}, status{}),
            "http://127.0.0.1:8088/index.html?logtype=acc&id=0"
            "&md5=00000000000000000000000000000000&vip=0&p2pul=0.00&p2pdl=0.00&httpdl=0.00");
}

TEST(ReportAddress, SpeedsHaveTwoDecimalsWhateverTheLocale) {
  const struct {
    float value;
    const char* text;
  } cases[] = {{0.0f, "0.00"},       {1.5f, "1.50"},   {1234.25f, "1234.25"}, {0.004f, "0.00"},
               {199.999f, "200.00"}, {-2.5f, "-2.50"}, {1e9f, "1000000000.00"}};
  // A host that switched to a locale with a decimal comma must not change the wire text.
  const char* old = setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  // If this locale is not installed, setlocale fails and leaves the locale unchanged. The loop
  // then still checks the "C" output.
  setlocale(LC_NUMERIC, "de_DE.UTF-8");
  for (const auto& c : cases) EXPECT_EQ(format_speed(c.value), c.text) << c.value;
  setlocale(LC_NUMERIC, "C");
  // v grows about geometrically (0, 0.013, about 0.031 …), covering tiny to large values below
  // 5000 in a few dozen steps. Each value is compared with printf's "%0.2f" under the "C" locale.
  for (float v = 0.0f; v < 5000.0f; v = v * 1.37f + 0.013f) {
    char expected[64];
    snprintf(expected, sizeof expected, "%0.2f", double(v));
    EXPECT_EQ(format_speed(v), expected) << v;
  }
  // Restores the locale so later tests in the same process see the one they started with.
  setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
