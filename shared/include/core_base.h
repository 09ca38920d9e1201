#pragma once
// The download engine's interface (libcore.so), as the pace controller and the stream server see
// it. The engine is made by the export `create` and destroyed by `destory` (that spelling) or by
// `release`. Other libraries export the same two names: open libcore.so with RTLD_LOCAL.
#include <cstdint>

#include "status.h"

class DataVault;

// The pace controller's view of the summed download status. Called on the engine's timer thread,
// every 20 ms while the engine runs, without the engine lock.
class IStatusView {
 public:
  virtual void on_status(status s) = 0;

 protected:
  ~IStatusView() = default;
};

// Receiver of the engine's UDP datagrams (addresses and ports in network order).
class recv_handler {
 public:
  virtual void on_datagram(const char* data, int length, uint32_t ip, uint16_t port) = 0;

 protected:
  ~recv_handler() = default;
};

// The engine's 14 operations, in this slot order. Addresses are the video addresses exactly as
// given to add_download (query included); an unknown address answers 0.
class core_base {
 public:
  // `folder` ends with "/". False when no UDP port from 35681 up binds, or when already started.
  virtual bool start(const char* folder) = 0;
  // Stops the timer and the socket, and deletes every download.
  virtual void shutdown() = 0;
  // Stops the timer and the socket; the downloads stay.
  virtual void stop() = 0;
  // Blocks for the first length request (at most its time-out). When that gives no length, the
  // engine goes on asking, at most once a second for up to 300 s, on a thread of its own; where a
  // file already stands under the cache file name, the engine tells whether it is this video's on
  // such a thread too. get_length answers 0 meanwhile; remove_download ends that. Null arguments
  // are ignored; an address that is already a download changes nothing.
  virtual void add_download(const char* address, const char* cache_file_name) = 0;
  // Always 0.
  virtual int remove_download(const char* address) = 0;
  // ip: the first local IPv4 address in network order (0 when none); port: the engine's UDP port
  // in host order (read it as uint16_t: ports from 35681 up are negative as a short).
  virtual void get_address(int* ip, short* port) = 0;
  // Bytes copied into buffer; 0 when they are not there yet.
  virtual int read(const char* address, uint32_t offset_low, uint32_t offset_high, char* buffer,
                   int size, int seek) = 0;
  // The video's length; 0 while unknown.
  virtual int64_t get_length(const char* address) = 0;
  // The summed status of all downloads, total_downloaded at most total_filelength. Leaves *out
  // untouched when the engine has no records store.
  virtual void get_status(status* out) = 0;
  // Destroys the engine (as destory does).
  virtual void release() = 0;
  // The view must outlive the engine's running, or be replaced by null first.
  virtual void set_status_view(IStatusView* view) = 0;
  virtual void set_data_vault(DataVault* store) = 0;
  // Stored, never used; returns the pointer.
  virtual int64_t set_context(void* context) = 0;
  virtual void find_download(const char* address) = 0;

 protected:
  ~core_base() = default;
};

extern "C" {
// Makes an engine on `store` and writes it to *out; returns `context`.
int64_t create(core_base** out, DataVault* store, void* context);
// Destroys *pp when it is not null; *pp itself is left as it is.
void destory(core_base** pp);
}

using core_create_fn = int64_t (*)(core_base**, DataVault*, void*);
using core_destory_fn = void (*)(core_base**);
