#pragma once
// What the HTTP source tells the download module about its tasks.
#include <cstdint>

namespace livepeer {

struct source_task;  // a task handle of the HTTP source

class I_source_data_handler {
 public:
  virtual ~I_source_data_handler() = default;
  // The file in consecutive pieces, then once with null data and length 0 to end it; a null
  // call that follows no piece means the task failed. The handler may cancel the task inside.
  virtual void on_source_data(source_task* task, const uint8_t* data, uint32_t length) = 0;
  // The file's size, once its header is known.
  virtual void on_source_size(source_task* task, int64_t size) = 0;
};

}  // namespace livepeer
