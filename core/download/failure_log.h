#pragma once
// The failures of one video's requests, as its log shows them: the first failure of each kind is
// written at once; the same kind again is counted and written at most once a minute, with the
// number of times it came since its last line. A source that fails every second for an hour so
// leaves some 60 lines, not 3600.
//
// Thread-safe: the job's length requests and its HTTP sources' transfer threads report into it.
// Held by shared ownership, so that a transfer thread that outlives its source still has it.
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// A failure's line, printf-formatted.
std::string failure_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class failure_log {
 public:
  static constexpr uint32_t kRepeatMs = 60000;

  // `subject` names the video in the release line.
  explicit failure_log(std::string subject = "") : subject_(std::move(subject)) {}

  void set_subject(const std::string& subject);
  // `kind` tells failures apart ("connect", "HEAD 404", ...); `text` is the line to write.
  void report(const std::string& kind, const std::string& text);
  // One line when failures were reported: the video is no longer wanted. Once.
  void released();

  uint32_t failures();

 private:
  struct kind_state {
    uint32_t last_written = 0;  // tick of its last line
    uint32_t held = 0;          // repeats since then
  };

  std::mutex mutex_;
  std::string subject_;
  std::map<std::string, kind_state> kinds_;
  uint32_t failures_ = 0;
  bool released_ = false;
};
