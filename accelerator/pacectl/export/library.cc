// libPaceCtl.so: `create` and `destory` (that spelling).
#include "factory.h"
#include "platform/library.h"

extern "C" __attribute__((visibility("default"))) ISpeedUp* create(ISpeedUp** out) {
  ISpeedUp* p = pacectl::make_controller(platform::program_folder());
  if (out) *out = p;
  return p;
}

// *p is left as it is.
extern "C" __attribute__((visibility("default"))) void destory(ISpeedUp** p) {
  if (p && *p) pacectl::delete_controller(*p);
}
