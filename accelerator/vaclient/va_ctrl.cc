/*
 * Runs the host's side of the session with the bridge. open_session copies the launch values and
 * library, creates a session through the library's create function and publishes it in session_
 * before Init. close_session takes it out under session_mutex_ and then destroys it and unloads
 * the library. update sends a tip or a status record through the session, holding the same mutex
 * for the send. OnSessionClose runs when the bridge ends the session and posts kMsgSessionEnded so
 * the main thread can call close_session.
 */
#include "va_ctrl.h"

#include <cstring>

#include "datavault/data_vault.h"
#include "platform/library.h"
#include "platform/log.h"

namespace vaclient {

const char kTipTitle[] = "\xb0\xc2\xce\xd6\xcd\xf8\xcc\xe1\xca\xbe\xc4\xfa";
const char kTipStarted[] = "\xbf\xaa\xca\xbc\xbc\xd3\xcb\xd9\xc1\xcb\xa3\xa1";
const char kTipMaximum[] = "\xbc\xd3\xcb\xd9\xb5\xbd\xd7\xee\xb4\xf3\xd6\xb5\xc1\xcb\xa3\xa1";

COrvoVACtrl::COrvoVACtrl(DataVault* records, MessageQueue* queue)
    : records_(records), queue_(queue) {}

// Destroys only when a destroy function is set, and resets library_ afterwards, so a later call
// with a null session finds no handle and unloads nothing twice.
void COrvoVACtrl::release(I_Udp_Server* session) {
  if (session && library_.destroy) library_.destroy(session);
  if (library_.handle) platform::free_library(library_.handle);
  library_ = SessionLibrary{};
}

bool COrvoVACtrl::open_session(const CommandLineValues& values, const SessionLibrary& library) {
  // Copied before the record is filled, because record.service_ip points into values_ and must
  // stay valid while the session lives.
  values_ = values;
  library_ = library;
  auto numbers = read_session_numbers(values_);
  I_Udp_Server* session = nullptr;
  // When read_session_numbers yields nothing, or either function is missing, no session is created
  // and the failure path below unloads the library.
  if (numbers && library_.create && library_.destroy) library_.create(&session);
  if (session) {
    SessionInitRecord record;
    std::memset(&record, 0, sizeof record);
    record.event_sink = static_cast<ORVO_CLIENT::SessionEvent*>(this);
    record.service_ip = values_.service_ip.c_str();
    record.service_port = numbers->port;
    record.module_id = numbers->module_id;
    record.process_id = numbers->process_id;
    // Set first: the bridge may end the session while Init is still returning.
    session_.store(session);
    if (session->Init(&record)) {
      platform::debug_printf("va protobuf create ok!");
      return true;
    }
    // Withdrawn before release destroys the object, so update can no longer reach it.
    session_.store(nullptr);
  }
  platform::debug_printf("create protobuf fail...");
  release(session);
  return false;
}

void COrvoVACtrl::close_session() {
  I_Udp_Server* session;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    // Taking the pointer under the mutex waits for any send in update to finish. After this,
    // update sees null and sends nothing.
    session = session_.exchange(nullptr);
  }
  if (session || library_.handle) release(session);
}

void COrvoVACtrl::update(int type) {
  // Only the low 16 bits choose the event. For example, 0x10002 is treated as 2 (the maximum tip),
  // and values other than 0, 1 and 2 are ignored.
  switch (type & 0xFFFF) {
    case 0:
    case 2: {
      const bool started = (type & 0xFFFF) == 0;
      platform::debug_printf(started ? "va 开始加速了！" : "va 加速到最大值了！");
      BalloonHintRecord tip{kTipTitle, started ? kTipStarted : kTipMaximum};
      std::lock_guard<std::mutex> lock(session_mutex_);
      if (I_Udp_Server* s = session_.load()) s->SendBalloonHint(&tip);
      break;
    }
    case 1: {
      platform::debug_printf("on update va status!");
      VaStatusRecord r;
      std::memset(&r, 0, sizeof r);
      // One copy at once: other threads re-sum the aggregate.
      status all{};
      if (records_) {
        if (DownloadStatusInfo* info = records_->getDownloadStatusInfo())
          if (const status* sum = info->GetAllDownloadStatus()) all = *sum;
      }
      r.http_download_speed = all.http_download_speed;
      r.p2p_download_speed = all.p2p_download_speed;
      r.p2p_upload_speed = all.p2p_upload_speed;
      r.http_accelerator_count = all.http_accelerator_count;
      r.p2p_download_count = all.p2p_download_count;
      r.p2p_upload_count = all.p2p_upload_count;
      r.p2p_backup_count = all.p2p_backup_count;
      r.total_filelength = all.total_filelength;
      r.total_downloaded = all.total_downloaded;
      r.total_not_download_filelength = all.total_not_download_filelength;
      std::lock_guard<std::mutex> lock(session_mutex_);
      if (I_Udp_Server* s = session_.load()) s->SendVaStatus(&r);
      break;
    }
    default:
      break;
  }
}

void COrvoVACtrl::OnSessionClose() {
  // No host lock here: the main thread's destroy joins this thread.
  platform::debug_printf("va close...\n");
  // The session is read without the mutex here. A null pointer (already closed) skips Close but
  // still posts the message.
  if (I_Udp_Server* s = session_.load()) s->Close();
  queue_->post(kMsgSessionEnded);
}

}  // namespace vaclient
