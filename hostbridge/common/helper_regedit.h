#pragma once
// A registry key of the current user, opened (or created) by sub key, with its path kept as text.
#include <string>

#include "platform/registry.h"

namespace Common {

class CHelperRegedit {
 public:
  CHelperRegedit() = default;
  virtual ~CHelperRegedit() { Close(); }
  CHelperRegedit(const CHelperRegedit&) = delete;
  CHelperRegedit& operator=(const CHelperRegedit&) = delete;

  // Closes the key held before. With a sub key: opens it under the current user's hive, creating
  // it when it cannot be opened (false when both fail), and appends "\" + the sub key to the path
  // text, which keeps at most 259 characters. Without one (empty): holds the hive itself.
  bool Open(const std::string& sub_key = std::string());
  void Close();
  bool is_open() const { return open_; }
  const std::string& path() const { return path_; }

  // Values of the held key; false when no key is held or the store refuses.
  bool SetStringValue(const std::string& name, const std::string& value);
  bool GetStringValue(const std::string& name, std::string& value) const;

 private:
  bool open_ = false;
  std::string key_;   // the held key, relative to the hive
  std::string path_;  // every opened sub key, appended
};

}  // namespace Common
