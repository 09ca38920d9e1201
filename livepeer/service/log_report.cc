#include "service/log_report.h"

#include "service/firewall_helper.h"

namespace livepeer {

C_log_report::C_log_report(bool authorise) {
  if (!authorise) return;
  firewall_ = std::make_unique<firewall_helper>(this);
  authorise_process(*firewall_, this, firewall_->image_path());
}

C_log_report::~C_log_report() {
  if (!firewall_ || firewall_->image_path().empty()) return;
  try {
    firewall_->remove_app(firewall_->image_path());
  } catch (...) {
    // The service stops whatever the firewall says.
  }
}

}  // namespace livepeer
