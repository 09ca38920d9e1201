#pragma once
// The service's log sink, and the crash report's poster.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/interfaces.h"
#include "service/error_log.h"

namespace livepeer {

class firewall_helper;

class C_log_report : public I_error_log {
 public:
  // With `authorise`, the process is authorised in the firewall until destruction.
  explicit C_log_report(bool authorise);
  ~C_log_report() override;
  C_log_report(const C_log_report&) = delete;
  C_log_report& operator=(const C_log_report&) = delete;

  // Every text is dropped: the service keeps no log file.
  void write(const char*) override {}
  void write2(const char*, const char*) override {}

 private:
  std::string name_ = "ovbc_log.log";
  std::unique_ptr<firewall_helper> firewall_;
};

class I_log_report {
 public:
  virtual ~I_log_report() = default;
  // Starts posting `length` bytes of `text`, connecting again up to `retries` times; false when
  // not even the first connect could be started (the post is dropped).
  virtual bool report(const char* text, uint32_t length, int32_t retries) = 0;
  virtual bool step() = 0;
  // Posts in flight.
  virtual uint32_t pending() = 0;
};

// Posts crash texts to the crash host (ORVO_LIVE_CRASH_HOST, read when the object is made) on port
// 5255: "POST /" with the header "file_flag", the text's upper-case MD5. A post ends with its
// answer, a break, or a failed connect once its retries are used up. Runs on the thread that
// steps it; owns its TCP engine (no thread of its own).
class C_crash_log_report : public I_log_report, public C_outgoing_handler {
 public:
  static constexpr const char* kPortSuffix = ":5255";
  static constexpr uint32_t kConnectTimeout = 4000;
  // Room for the request besides host and body.
  static constexpr uint32_t kHeadRoom = 2000;

  C_crash_log_report();
  ~C_crash_log_report() override;
  C_crash_log_report(const C_crash_log_report&) = delete;
  C_crash_log_report& operator=(const C_crash_log_report&) = delete;

  // Resolves the host and starts the engine. False without a host, or when it does not resolve.
  bool init();

  bool report(const char* text, uint32_t length, int32_t retries) override;
  bool step() override;
  uint32_t pending() override { return uint32_t(posts_.size()); }

  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;

  // "<host>:5255"; empty without a host setting.
  const std::string& host_text() const { return host_text_; }

 protected:
  virtual I_tcpModule* create_engine();

 private:
  struct post;
  bool connect(std::unique_ptr<post> p);

  std::unique_ptr<I_tcpModule> engine_;
  std::map<conn_t, std::unique_ptr<post>> posts_;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
  std::string host_text_;
};

// A started report object, or null when the crash host is unset or does not resolve.
C_crash_log_report* create_crash_log_report();

}  // namespace livepeer
