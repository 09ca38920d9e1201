// A stand-in pace controller for the host's process tests: its start fills two download records
// and makes the update calls the engine's timer thread would make.
#include "datavault/data_vault.h"
#include "speed_up.h"

namespace {

class FakePaceCtl final : public ISpeedUp {
 public:
  ISpeedUp* start(IUpdateView* view, DataVault* records, const char*, const char*) override {
    status a{};
    a.http_download_speed = 1.5f;
    a.http_accelerator_count = 2;
    a.p2p_download_speed = 2.25f;
    a.p2p_upload_speed = 3.75f;
    a.p2p_download_count = 4;
    a.p2p_upload_count = 5;
    a.p2p_backup_count = 6;
    a.total_filelength = 0x100000007ull;
    a.total_downloaded = 8;
    a.total_not_download_filelength = 9;
    records->getDownloadStatusInfo()->SetDownloadStatus("http://x/1.flv", a);
    for (int type : {0, 1, 2, 3, 0x10003}) view->update(type);
    return this;
  }
  void reserved(void*) override {}
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ISpeedUp* create(ISpeedUp** out) {
  static FakePaceCtl ctl;
  *out = &ctl;
  return &ctl;
}
