/*
 * Builds and sends the statistics request: the machine id comes from the current user's registry,
 * the run time and id go into a fixed query, which is URL-encoded, signed with MD5 over its
 * lower-cased text plus the build's salt, and fetched once.
 */
#include "stats_request.h"

#include <cstdio>
#include <exception>

#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "update_xml.h"

#ifndef ORVO_STATS_SALT
#error "ORVO_STATS_SALT must be defined by the build"
#endif

namespace OrvoAutoUpdate {
namespace {

// The value was read into a buffer of this many bytes, its terminating NUL included.
constexpr size_t kUidBuffer = 260;

}  // namespace

std::string StatsUrl(const std::string& prefix, uint32_t elapsed_ms) {
  platform::reg::Value uid;
  // The id must be a string value and fit the buffer with its NUL: 259 characters pass, 260 are
  // refused.
  if (!platform::reg::get_value(platform::reg::HKEY_CURRENT_USER, "Software\\Orvo\\OrvoLive", "uid",
                                uid) ||
      (uid.type != platform::reg::REG_SZ && uid.type != platform::reg::REG_EXPAND_SZ) ||
      uid.text.size() + 1 > kUidBuffer)
    return std::string();
  char count[16];
  // Rounded down to whole seconds, e.g. 12345 ms gives "12000".
  std::snprintf(count, sizeof count, "%ld", long(elapsed_ms / 1000) * 1000);
  const std::string query = std::string("pt_type=pt_client&gp_type=gp_none&pf_check_update=") +
                            count + "&id_product=orvolive&id_hard=" + uid.text + "&";
  const std::string encoded = OrvoAutoUpdateCore::UrlEncode(query);
  const std::string signature =
      OrvoAutoUpdateCore::StringMd5(platform::ascii_lower(encoded + ORVO_STATS_SALT));
  return prefix + encoded + "ck_md5=" + signature;
}

void SendStats(const std::string& prefix, uint32_t elapsed_ms) {
  try {
    const std::string url = StatsUrl(prefix, elapsed_ms);
    // An empty URL means no id, so no request is sent; any error is only logged.
    if (!url.empty()) platform::http::get(url);
  } catch (const std::exception& e) {
    platform::debug_printf("%s\r\n", e.what());
  }
}

}  // namespace OrvoAutoUpdate
