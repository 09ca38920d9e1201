// The module does not fetch anything yet: it keeps its record and its sink, and has no segment
// storage, so its runtime fill leaves the record as it was given (zero).
#include "download_module.h"

namespace livepeer {

C_download_module::C_download_module(const create_params& params) : params_(params) {}

C_download_module::~C_download_module() = default;

bool C_download_module::step() { return false; }

bool C_download_module::start(I_data_recver* sink) {
  sink_ = sink;
  return true;
}

void C_download_module::fill_runtime_info(runtime_output&) {}

}  // namespace livepeer
