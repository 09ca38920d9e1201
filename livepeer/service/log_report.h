#pragma once
// The service's log sink. It drops every text; the service's instance also carries the firewall
// authorisation for the service's run.
#include <memory>
#include <string>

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

  void write(const char*) override {}
  void write2(const char*, const char*) override {}

 private:
  std::string name_ = "ovbc_log.log";
  std::unique_ptr<firewall_helper> firewall_;
};

}  // namespace livepeer
