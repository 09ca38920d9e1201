// Creates the playlist program's event, waits for the shell bridge to set it, and says what
// happened:
//   playlist_event <timeout ms>
// prints "ready" once the event exists, then "set" or "timeout", removes the event and exits 0.
#include <cstdio>
#include <cstdlib>

#include "platform/named_event.h"

namespace {
const char kEventName[] = "A event for playlist to synchronization with loader";
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <timeout ms>\n", argv[0]);
    return 1;
  }
  char* end = nullptr;
  unsigned long timeout = strtoul(argv[1], &end, 10);
  if (!end || *end != '\0' || timeout > 3600000ul) {
    fprintf(stderr, "bad timeout: %s\n", argv[1]);
    return 1;
  }
  // A stale event of an earlier run that was killed must not count as set.
  if (auto stale = platform::NamedEvent::Open(kEventName)) stale->Remove();
  auto event = platform::NamedEvent::Create(kEventName);
  if (!event) {
    perror("sem_open");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  bool set = event->Wait(uint32_t(timeout));
  printf("%s\n", set ? "set" : "timeout");
  fflush(stdout);
  event->Remove();
  return 0;
}
