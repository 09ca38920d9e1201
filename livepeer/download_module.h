#pragma once
// One live stream's download module. The registry builds it from a copy of the "create" record,
// starts it with the RTMP service's stream sink, steps it every pass of the service loop and
// deletes it when the stream is released.
#include "amf_service.h"
#include "create_params.h"
#include "interfaces.h"
#include "runtime_info.h"
#include "stream_ids.h"

namespace livepeer {

class I_download : public I_controlBase {
 public:
  // `sink` (not owned) receives the stream's complete segments; it outlives the module.
  virtual bool start(I_data_recver* sink) = 0;
  virtual void reserved() {}
};

class C_download_module : public I_download {
 public:
  explicit C_download_module(const create_params& params);
  ~C_download_module() override;
  C_download_module(const C_download_module&) = delete;
  C_download_module& operator=(const C_download_module&) = delete;

  bool step() override;
  bool start(I_data_recver* sink) override;

  // Fills the cleared record, the bitmap and the count; all stay zero while the module holds no
  // segment storage.
  virtual void fill_runtime_info(runtime_output& out);

  // The module's copy of its "create" record; its parameter text is the stream's last one.
  const create_params& params() const { return params_; }
  stream_ids ids() const { return {params_.program_id, params_.stream_id}; }

 protected:
  create_params params_;
  I_data_recver* sink_ = nullptr;  // not owned
};

}  // namespace livepeer
