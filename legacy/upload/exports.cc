// The library's one export.
#include "kernal.h"
#include "upload_api.h"

// Returns 1 with a new CKernal in *out, or 0 when out is null or construction throws.
extern "C" __attribute__((visibility("default"))) int FtpFunc(IFtpImpl** out) {
  if (!out) return 0;
  *out = nullptr;
  try {
    *out = new CKernal();
  } catch (...) {
    return 0;
  }
  return 1;
}
