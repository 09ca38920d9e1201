/*
 * Stands in for an I_Udp_Server session. Init copies its record, keeps the service IP, counts the
 * call and answers with init_answer. SendAutoUpdateStatus keeps each record together with whether
 * a Close had already been counted. The other send calls ignore their input and return false. One
 * mutex guards all recorded state, so a test can read offers, counts and the init record from its
 * own thread while the code under test calls in from others.
 */
#pragma once
// A session object for the updater's tests: it records what the updater hands it, and after
// Close every send fails, as the client library's does.
#include <mutex>
#include <vector>

#include "hostbridge_client.h"

namespace update_test {

class FakeSession final : public I_Udp_Server {
 public:
  struct Offer {
    AutoUpdateStatusRecord record;
    bool after_close;
  };

  bool Init(const SessionInitRecord* record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++inits_;
    init_ = *record;
    ip_ = record->service_ip;
    return init_answer;
  }
  bool SendPopupWindow(const char*) override { return false; }
  bool SendVaStatus(const VaStatusRecord*) override { return false; }
  bool SendBalloonHint(const BalloonHintRecord*) override { return false; }
  bool SendAutoUpdateStatus(const AutoUpdateStatusRecord* record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is fixed at call time, so a test can tell an offer sent before the close from one
    // sent after it, even when both show up in the same list.
    offers_.push_back({*record, closes_ > 0});
    return closes_ == 0;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
  }

  std::vector<Offer> offers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offers_;
  }
  int closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  int inits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inits_;
  }
  SessionInitRecord init_record() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return init_;
  }
  std::string ip() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ip_;
  }

  bool init_answer = true;

 private:
  mutable std::mutex mutex_;
  int inits_ = 0;
  int closes_ = 0;
  SessionInitRecord init_{};
  std::string ip_;
  std::vector<Offer> offers_;
};

}  // namespace update_test
