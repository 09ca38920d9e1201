#pragma once
// One section of a settings text: a sorted key -> value table that components read with defaults
// in code.
#include <cstdint>
#include <map>
#include <string>

namespace livepeer {

class I_config_session {
 public:
  // "" for the root section.
  virtual const std::string& name() const = 0;
  // The value read as atol reads it (blanks, sign, digits; anything else gives 0), saturated to
  // the int32 range; `def` when the key is absent.
  virtual int32_t get_int(const std::string& key, int32_t def) const = 0;
  virtual std::string get_string(const std::string& key, const std::string& def) const = 0;
  // Keys in ascending byte order. Null for an empty section, after the last key, and for a key
  // that is not in the section. The pointer stays valid until the section changes.
  virtual const std::string* first_key() const = 0;
  virtual const std::string* next_key(const std::string& key) const = 0;
  virtual ~I_config_session() = default;
};

class C_config_session : public I_config_session {
 public:
  explicit C_config_session(std::string name);
  // Name and every key of `other`, through its interface.
  explicit C_config_session(const I_config_session& other);
  C_config_session(const C_config_session& other) = default;

  const std::string& name() const override { return name_; }
  int32_t get_int(const std::string& key, int32_t def) const override;
  std::string get_string(const std::string& key, const std::string& def) const override;
  const std::string* first_key() const override;
  const std::string* next_key(const std::string& key) const override;

  // Adds or replaces a pair.
  void set(const std::string& key, const std::string& value);

 private:
  std::string name_;
  std::map<std::string, std::string> table_;
};

}  // namespace livepeer
