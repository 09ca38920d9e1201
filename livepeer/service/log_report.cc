#include "service/log_report.h"

#include "service/firewall_helper.h"

namespace livepeer {

C_log_report::C_log_report(bool authorise) {
  if (!authorise) return;
  firewall_ = std::make_unique<firewall_helper>(this);
  const std::string& path = firewall_->image_path();
  if (!path.empty() && !firewall_->authorise_app(path))
    for (uint16_t port : {20800, 20801, 20802}) firewall_->open_port(port);
}

C_log_report::~C_log_report() {
  if (firewall_ && !firewall_->image_path().empty()) firewall_->remove_app(firewall_->image_path());
}

}  // namespace livepeer
