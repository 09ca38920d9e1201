#include "service/service_frame.h"

#include "service/command_parser.h"
#include "service/crash_filter.h"
#include "service/livepeer.h"

namespace livepeer {

C_service_frame::C_service_frame() : registry_(make_livepeer()) {}

C_service_frame::~C_service_frame() {
  // The registry goes first: the control port's destructor must not need it.
  delete registry_;
  delete parser_;
}

bool C_service_frame::init() {
  install_crash_filter();
  rtmp_port_ = registry_ ? registry_->start_amf(1936) : 0;
  if (rtmp_port_ == 0) return false;
  parser_ = make_command_parser(registry_);
  if (parser_) parser_->init();  // a closed control port leaves the service running
  return true;
}

bool C_service_frame::step() {
  bool a = registry_ ? registry_->step() : false;
  bool b = parser_ ? parser_->step() : false;
  return a || b;
}

}  // namespace livepeer
