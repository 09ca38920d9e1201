#pragma once
// What the control server asks of its owner.
namespace SESSION {

class SessionEvent {
 public:
  virtual ~SessionEvent() = default;
  // Slot 0: a client asked for the live client to be shown. Runs on an I/O thread.
  virtual void ShowRequest() = 0;
};

}  // namespace SESSION
