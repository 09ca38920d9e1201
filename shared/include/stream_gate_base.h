#pragma once
// The stream server (libStreamGate.so) as the pace controller sees it. It answers the requests
// that the proxy hands over with FLV bytes read from the engine.
//
// Exports (plain names; other libraries export the same names, open it with RTLD_LOCAL):
//   stream_gate_base* create(stream_gate_base** out, int);   stores the new server through out
//   void destory(stream_gate_base** p);                      destroys *p when not null; *p kept
#include "status.h"

class core_base;
class proxy_base;

// The server's six operations, in this slot order.
class stream_gate_base {
 public:
  // Trims the cache folder once, registers with the proxy, starts the engine on
  // `folder_with_slash`, maps the engine's UDP port and starts serving. The engine and the proxy
  // must outlive the server. Does nothing when already started or when the folder is empty.
  virtual void start(core_base* engine, proxy_base* proxy, const char* folder_with_slash,
                     const char* folder) = 0;
  // Forwards to the disk trimmer, when one is loaded.
  virtual void set_disk_folder(const char* folder) = 0;
  // Stops serving and waits for it; the server can then only be destroyed.
  virtual void stop() = 0;
  // The engine's summed status as last fetched (at most once a second). Any thread.
  virtual void get_status(status* out) = 0;
  // Destroys the server (as destory does).
  virtual void release() = 0;
  // 0 closes every player, n > 0 the players of the n-th movie in address order (from 1).
  virtual void set_close_index(int index) = 0;

 protected:
  ~stream_gate_base() = default;
};

using stream_gate_create_fn = stream_gate_base* (*)(stream_gate_base** out, int);
using stream_gate_destory_fn = void (*)(stream_gate_base** p);
