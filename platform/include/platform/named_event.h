#pragma once
// Named events, as CreateEvent/OpenEvent/SetEvent gave them, on POSIX named semaphores: "exists"
// means the semaphore can be opened, "set" is one sem_post, a wait takes one post.
//
// Windows names live in the user's session; ours are scoped by the user id and by
// $XDG_RUNTIME_DIR, so two sessions (or two test runs with their own runtime folders) never see
// each other's objects. Every program that meets on a name must go through named_object_name.
#include <semaphore.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The semaphore name for a Windows object name: "/orvo-<uid>-<8 hex digits of the runtime
// folder>-" followed by the name with every character outside [A-Za-z0-9._-] turned into '_',
// cut to the length POSIX allows.
std::string named_object_name(const std::string& name);

class NamedEvent {
 public:
  // Creates the event, not set; an event of that name that exists already is opened instead.
  // Null when the system refuses.
  static std::unique_ptr<NamedEvent> Create(const std::string& name);
  // Opens an existing event; null when none of that name exists.
  static std::unique_ptr<NamedEvent> Open(const std::string& name);

  ~NamedEvent();  // closes this handle; the event itself stays until Remove
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  bool Set();
  // True when the event was set within `timeout_ms` (the set is consumed).
  bool Wait(uint32_t timeout_ms);
  // Removes the name; handles that are open keep working.
  bool Remove();

  const std::string& system_name() const { return name_; }

 private:
  NamedEvent(sem_t* sem, std::string name) : sem_(sem), name_(std::move(name)) {}
  sem_t* sem_;
  std::string name_;
};

}  // namespace platform
