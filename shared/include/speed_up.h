#pragma once
// The pace controller (libPaceCtl.so) as the accelerator host sees it, and the host's view that
// the pace controller calls. Made by the export `create` (ISpeedUp** out), destroyed by `destory`
// (that spelling; *p is left as it is). Other libraries export the same names: RTLD_LOCAL.

class DataVault;

// Implemented by the host. Called on the engine's timer thread, one call at a time. Only the low
// 16 bits of `type` count: 0 a source was added (below 5 sources), 2 five or more, 1 any other
// change of the status.
class IUpdateView {
 public:
  virtual void update(int type) = 0;

 protected:
  ~IUpdateView() = default;
};

class ISpeedUp {
 public:
  // Loads and starts the engine, the proxy and the stream server on `folder` (`folder_with_slash`
  // is the same with "/" added) and registers `view`. Returns this object, or null on failure.
  virtual ISpeedUp* start(IUpdateView* view, DataVault* records, const char* folder_with_slash,
                          const char* folder) = 0;
  // Does nothing.
  virtual void reserved(void*) = 0;

 protected:
  ~ISpeedUp() = default;
};

using speed_up_create_fn = ISpeedUp* (*)(ISpeedUp** out);
using speed_up_destory_fn = void (*)(ISpeedUp** p);
