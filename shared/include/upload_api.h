#pragma once
// The upload library (libUpload.so) as an outside program sees it: the export `FtpFunc` hands out
// the engine object through IFtpImpl; the program gives it an IUploadSink for the results. Texts
// are UTF-16 and null-terminated; a null text is taken as empty. Neither interface has a virtual
// destructor (in this ABI one would take two slots and move every operation after it): the
// engine object goes through Release, the sink stays the caller's.
#include <cstdint>

// Implemented by the caller; called on the upload's worker thread. A call may stop the upload or
// release the engine object (StopUpload, Release), which then ends after the call returns.
class IUploadSink {
 public:
  // At most once a second while data goes out: bytes per second since the last call, and the
  // position (bytes the server has acknowledged) in two halves.
  virtual void OnProgress(const char16_t* name, uint32_t bytes_per_second, uint32_t position_low,
                          uint32_t position_high) = 0;
  virtual void OnSucceeded(const char16_t* name) = 0;
  // Codes: 1 the local file cannot be read, 6 the server is silent (or the network failed),
  // 7 stopped by the caller, 8 the server's copy does not have the local file's size.
  virtual void OnFailed(const char16_t* name, int code, const char16_t* text) = 0;

 protected:
  ~IUploadSink() = default;
};

class IFtpImpl {
 public:
  // A host of digits and dots is the address itself; a name is looked up once, here. An empty
  // host, or a name that cannot be found, leaves no server: the next upload fails with 6.
  virtual void SetServer(const char16_t* host, int port) = 0;
  virtual void SetStrings(const char16_t* a, const char16_t* b) = 0;
  virtual void Reserved(void* arg) = 0;
  virtual void SetSink(IUploadSink* sink) = 0;
  // Stops a running upload and deletes the object.
  virtual void Release() = 0;
  virtual void SetParam(int value) = 0;
  // Uploads the local file (a symbolic link is followed) to `remote_path` on a worker thread, with
  // `name` as the upload's name in the callbacks; when it succeeds, the server also gets the done
  // marker (the remote path, without the extension of its last segment, plus ".done"). Answers
  // an opaque non-null handle, or null, with no callback, while another upload runs, when a path
  // or the marker passes 259 units, or when the name does not fit one packet.
  virtual void* StartUpload(const char16_t* name, const char16_t* local_path,
                            const char16_t* remote_path, int value) = 0;
  // 1 when `name` is not the current upload's (nothing happens); otherwise stops it (OnFailed 7
  // if it was still running) and answers 0.
  virtual int StopUpload(const char16_t* name) = 0;

 protected:
  ~IFtpImpl() = default;
};

// Creates the engine object: 1 and *out set, or 0 and *out null.
extern "C" int FtpFunc(IFtpImpl** out);
using FtpFuncFn = int (*)(IFtpImpl** out);
