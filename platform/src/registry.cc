// The registry stand-in.
//
// Hive file format (one file per hive: HKCR.hive, HKCU.hive, HKLM.hive, HKU.hive), UTF-8 text,
// one record per line, every line ended by LF, fields separated by TAB:
//
//   orvo-registry-hive 1                   first line, exactly
//   K <path>                               a key; every following V line belongs to it
//   V <name> sz <text>                     REG_SZ
//   V <name> expand_sz <text>              REG_EXPAND_SZ
//   V <name> dword <decimal>               REG_DWORD, 0..4294967295
//   V <name> multi_sz <count> <e1> ... <eN>  REG_MULTI_SZ, exactly <count> entries (may be empty)
//
// <path> is the key's components joined by '\' ("" is the hive root). Every field is escaped:
// "\\" backslash, "\t" TAB, "\n" LF, "\r" CR, "\xHH" any other byte below 0x20 and 0x7F; other
// bytes are written as they are. Names compare without regard to ASCII case and keep the case
// they were created with. Anything else in a file makes the hive "damaged": every call on it then
// fails with a text that names the file and line, and no write replaces it.
// A change takes an flock on "<hive file>.lock", writes "<hive file>.tmp" and renames it over the
// hive; readers need no lock.
#include "platform/registry.h"

#include "file_io.h"
#include "platform/text.h"
#include "shared/hex.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace platform::reg {
namespace {

// Must match the first line byte for byte; save_hive writes it first.
const char kHeader[] = "orvo-registry-hive 1";

// One key of the tree. name keeps the spelling the key was created with. Both maps are keyed by
// the ASCII lower-case name, which makes lookups ignore case and sorts the save order by that
// name. Each value's pair keeps the original spelling of its name beside the value.
struct Key {
  std::string name;
  std::map<std::string, std::unique_ptr<Key>> subkeys;          // by lower-case name
  std::map<std::string, std::pair<std::string, Value>> values;  // by lower-case name
};

// error is optional; with a null pointer the text is dropped.
void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::vector<std::string> split_path(const std::string& path) {
  // Both '\' and '/' separate parts and empty parts are dropped: "\A\\B/" gives {"A","B"}, and ""
  // gives no parts, which names the hive root.
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

const char* hive_file_name(Hive hive) {
  // A value outside the four hives gives null, which hive_path turns into an empty path.
  switch (hive) {
    case HKEY_CLASSES_ROOT: return "HKCR.hive";
    case HKEY_CURRENT_USER: return "HKCU.hive";
    case HKEY_LOCAL_MACHINE: return "HKLM.hive";
    case HKEY_USERS: return "HKU.hive";
  }
  return nullptr;
}

// ---- escaping ----

void escape_into(std::string& out, const std::string& s) {
  // A TAB becomes the two characters '\' 't', so no field holds a raw TAB or LF and the tab and
  // line splits stay exact; bytes from 0x80 up pass unchanged, keeping UTF-8 intact.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += orvo::hex_upper(&c, 1);
        } else {
          out += char(c);
        }
    }
  }
}

// Reverses escape_into; fails on a trailing lone backslash, an unknown escape letter, or a "\x"
// not followed by two hex digits.
bool unescape(const std::string& field, std::string& out) {
  out.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= field.size()) return false;
    switch (field[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'x': {
        // i is at the 'x', so both digits need indexes below field.size().
        if (i + 2 >= field.size()) return false;
        int hi = orvo::hex_value(field[i + 1]), lo = orvo::hex_value(field[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

// ---- the tree ----

Key* find_key(Key& root, const std::vector<std::string>& parts) {
  // Walks down by lower-case name and returns null as soon as one part is missing; no parts give
  // the root itself.
  Key* k = &root;
  for (const auto& p : parts) {
    auto it = k->subkeys.find(ascii_lower(p));
    if (it == k->subkeys.end()) return nullptr;
    k = it->second.get();
  }
  return k;
}

Key* make_key(Key& root, const std::vector<std::string>& parts) {
  Key* k = &root;
  for (const auto& p : parts) {
    // operator[] inserts an empty slot for a new name, which is filled with the caller's spelling;
    // an existing key keeps its own spelling.
    auto& slot = k->subkeys[ascii_lower(p)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = p;
    }
    k = slot.get();
  }
  return k;
}

// Writes a K line for every key, including the root with path "" and keys that have no values, so
// empty keys survive a save. Each key's values follow its K line and its subkeys come after, depth
// first. The '\' that joins path parts is itself escaped on disk and turned back by unescape
// before split_path splits it.
void serialise(const Key& k, const std::string& path, std::string& out) {
  out += "K\t";
  escape_into(out, path);
  out += '\n';
  for (const auto& [lname, nv] : k.values) {
    (void)lname;
    const Value& v = nv.second;
    out += "V\t";
    escape_into(out, nv.first);
    switch (v.type) {
      case REG_SZ: out += "\tsz\t"; escape_into(out, v.text); break;
      case REG_EXPAND_SZ: out += "\texpand_sz\t"; escape_into(out, v.text); break;
      case REG_DWORD: out += "\tdword\t" + std::to_string(v.dword); break;
      case REG_MULTI_SZ:
        out += "\tmulti_sz\t" + std::to_string(v.multi.size());
        for (const auto& e : v.multi) {
          out += '\t';
          escape_into(out, e);
        }
        break;
    }
    out += '\n';
  }
  for (const auto& [lname, sub] : k.subkeys) {
    (void)lname;
    serialise(*sub, path.empty() ? sub->name : path + "\\" + sub->name, out);
  }
}

bool parse_u32(const std::string& s, uint32_t& out) {
  // Ten digits at most keep v far below uint64 overflow before the range test; "4294967296", "-1",
  // "+5" and "" are all refused.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  out = uint32_t(v);
  return true;
}

std::vector<std::string> split_tabs(const std::string& line) {
  // Always returns at least one field and keeps empty ones: "V\ta\tsz\t" gives {"V","a","sz",""},
  // so an empty text is a valid sz value.
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      f.push_back(line.substr(start));
      return f;
    }
    f.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// Parses a hive file's text into `root`. On failure `why` tells the line and the fault.
bool parse_hive(const std::string& text, Key& root, std::string& why) {
  size_t pos = 0;
  int line_no = 0;
  Key* current = &root;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ++line_no;
    std::string at = "line " + std::to_string(line_no) + ": ";
    // Every line must end with LF, so a file whose last line lacks one is damaged.
    if (nl == std::string::npos) {
      why = at + "the file ends inside a line (truncated?)";
      return false;
    }
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line_no == 1) {
      if (line != kHeader) {
        why = at + "not a registry hive (expected \"" + std::string(kHeader) + "\")";
        return false;
      }
      continue;
    }
    std::vector<std::string> f = split_tabs(line);
    // A K line creates the key even when it has no values, and the V lines after it attach to it;
    // V lines before any K line go to the root.
    if (f[0] == "K") {
      std::string path;
      if (f.size() != 2 || !unescape(f[1], path)) {
        why = at + "malformed key line";
        return false;
      }
      // A key written twice merges into one.
      current = make_key(root, split_path(path));
      continue;
    }
    // A V line needs at least a name, a type and one more field after the "V".
    if (f[0] != "V" || f.size() < 4) {
      why = at + "unknown record";
      return false;
    }
    std::string name;
    if (!unescape(f[1], name)) {
      why = at + "bad escape in value name";
      return false;
    }
    Value v;
    const std::string& type = f[2];
    if (type == "sz" || type == "expand_sz") {
      v.type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
      if (f.size() != 4 || !unescape(f[3], v.text)) {
        why = at + "malformed " + type + " value";
        return false;
      }
    } else if (type == "dword") {
      v.type = REG_DWORD;
      if (f.size() != 4 || !parse_u32(f[3], v.dword)) {
        why = at + "malformed dword value";
        return false;
      }
    } else if (type == "multi_sz") {
      v.type = REG_MULTI_SZ;
      uint32_t count = 0;
      // The size test above guarantees at least four fields. "multi_sz\t2\ta\tb" has six fields
      // with count 2, and count 0 with no entries is valid.
      if (!parse_u32(f[3], count) || f.size() - 4 != count) {
        why = at + "multi_sz entry count does not match";
        return false;
      }
      for (size_t i = 4; i < f.size(); ++i) {
        std::string e;
        if (!unescape(f[i], e)) {
          why = at + "bad escape in multi_sz entry";
          return false;
        }
        v.multi.push_back(std::move(e));
      }
    } else {
      why = at + "unknown value type \"" + type + "\"";
      return false;
    }
    // A repeated value name keeps the last line's value and spelling.
    current->values[ascii_lower(name)] = {name, std::move(v)};
  }
  // A zero-byte file reads no line and is damaged, unlike a missing file, which load_hive treats
  // as an empty hive.
  if (line_no == 0) {
    why = "line 1: empty file";
    return false;
  }
  return true;
}

// ---- files ----

std::string home_dir() {
  // Uses HOME when it is set and non-empty, else the password entry's folder, else "/tmp".
  const char* h = getenv("HOME");
  if (h && *h) return h;
  struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "/tmp";
}

bool make_dirs(const std::string& dir, std::string* error) {
  std::string cur;
  size_t i = 0;
  // Creates each prefix in turn: "/a/b" tries "/a" and then "/a/b", skipping the empty prefix
  // before the first '/'.
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    i = slash + 1;
    if (cur.empty()) continue;
    // EEXIST is accepted, so the stat below checks that the final path really is a folder and not
    // a file.
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      set_error(error, "registry: cannot create folder " + cur + ": " + strerror(errno));
      return false;
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    set_error(error, "registry: " + dir + " is not a folder");
    return false;
  }
  return true;
}

std::string hive_path(Hive hive) {
  const char* name = hive_file_name(hive);
  return name ? registry_dir() + "/" + name : std::string();
}

// Missing file = empty hive. False with `error` set on a damaged or unreadable file.
bool load_hive(const std::string& path, Key& root, std::string* error) {
  // A missing file leaves root untouched, which reads as an empty hive.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    set_error(error, "registry: cannot read " + path + ": " + strerror(errno));
    return false;
  }
  std::string text;
  if (!detail::read_all(fd, text)) {
    set_error(error, "registry: cannot read " + path + ": " + strerror(errno));
    close(fd);
    return false;
  }
  close(fd);
  std::string why;
  // On failure root may be partly filled; callers discard it.
  if (!parse_hive(text, root, why)) {
    set_error(error, "registry: hive file " + path + " is damaged (" + why + ")");
    return false;
  }
  return true;
}

// Caller holds the hive's lock, so the temporary name is ours alone.
bool save_hive(const std::string& path, const Key& root, std::string* error) {
  // The whole tree is rewritten, header first.
  std::string text = std::string(kHeader) + "\n";
  serialise(root, "", text);
  std::string tmp = path + ".tmp";
  // O_TRUNC reuses a temporary left over by an earlier failed save.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_error(error, "registry: cannot write " + tmp + ": " + strerror(errno));
    return false;
  }
  // The data is synced before the rename, so the new file's content is on disk before it replaces
  // the old hive.
  bool ok = detail::write_all(fd, text) && fdatasync(fd) == 0;
  // close may change errno, so the write or sync error is saved first.
  int saved = errno;
  if (close(fd) != 0) ok = false;
  // rename swaps the hive in one step, so readers see either the old file or the new one, never a
  // mix.
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    saved = errno;
    ok = false;
  }
  // On any failure the temporary is removed and the hive file stays as it was.
  if (!ok) {
    unlink(tmp.c_str());
    set_error(error, "registry: cannot write " + path + ": " + strerror(saved));
  }
  return ok;
}

// Holds an exclusive flock on a separate ".lock" file for its lifetime. The hive itself is
// replaced by rename, so a lock on it would stay with the old file. Copying is deleted because
// each copy would close the same descriptor.
class HiveLock {
 public:
  explicit HiveLock(const std::string& path) {
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // Blocks until the lock is free; a signal retries, and any other error leaves ok() false.
      while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
          close(fd_);
          fd_ = -1;
          break;
        }
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // releases the flock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Runs `change` on the hive under its lock and saves the result when `change` answers true.
template <typename F>
bool modify(Hive hive, std::string* error, F change) {
  // The hive is loaded only after the lock is held, so two writers cannot both change the same old
  // tree and lose one change. A false from change, or a damaged hive, returns before save_hive, so
  // the file is left as it was.
  std::string path = hive_path(hive);
  if (path.empty()) {
    set_error(error, "registry: unknown hive");
    return false;
  }
  if (!make_dirs(registry_dir(), error)) return false;
  HiveLock lock(path);
  if (!lock.ok()) {
    set_error(error, "registry: cannot lock " + path + ".lock: " + strerror(errno));
    return false;
  }
  Key root;
  if (!load_hive(path, root, error)) return false;
  if (!change(root)) return false;
  return save_hive(path, root, error);
}

// Takes no lock; save_hive's rename means a reader always sees a whole file.
bool read_hive(Hive hive, Key& root, std::string* error) {
  std::string path = hive_path(hive);
  if (path.empty()) {
    set_error(error, "registry: unknown hive");
    return false;
  }
  return load_hive(path, root, error);
}

bool valid_type(Type t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_DWORD || t == REG_MULTI_SZ; }

}  // namespace

// ORVO_REGISTRY_DIR overrides the default under the home folder; trailing slashes are trimmed but
// a bare "/" is kept, so "/data/reg//" gives "/data/reg".
std::string registry_dir() {
  const char* d = getenv("ORVO_REGISTRY_DIR");
  std::string dir = d && *d ? std::string(d) : home_dir() + "/.local/share/orvo/registry";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool set_value(Hive hive, const std::string& key, const std::string& name, const Value& value,
               std::string* error) {
  // Checked before the hive is touched, so an unknown type is never saved.
  if (!valid_type(value.type)) {
    set_error(error, "registry: unsupported value type " + std::to_string(value.type));
    return false;
  }
  auto parts = split_path(key);
  return modify(hive, error, [&](Key& root) {
    Key* k = make_key(root, parts);
    // Only the field that belongs to the type is copied, so other fields of value are not stored.
    Value stored;
    stored.type = value.type;
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) stored.text = value.text;
    if (value.type == REG_MULTI_SZ) stored.multi = value.multi;
    if (value.type == REG_DWORD) stored.dword = value.dword;
    auto it = k->values.find(ascii_lower(name));
    if (it != k->values.end())
      it->second.second = std::move(stored);  // keeps the name's first spelling
    else
      k->values[ascii_lower(name)] = {name, std::move(stored)};
    return true;
  });
}

bool get_value(Hive hive, const std::string& key, const std::string& name, Value& out,
               std::string* error) {
  Key root;
  // Reads without taking the lock; a missing key and a missing value give different error texts.
  if (!read_hive(hive, root, error)) return false;
  Key* k = find_key(root, split_path(key));
  if (!k) {
    set_error(error, "registry: no key \"" + key + "\"");
    return false;
  }
  auto it = k->values.find(ascii_lower(name));
  if (it == k->values.end()) {
    set_error(error, "registry: no value \"" + name + "\" under \"" + key + "\"");
    return false;
  }
  out = it->second.second;
  return true;
}

bool delete_value(Hive hive, const std::string& key, const std::string& name, std::string* error) {
  auto parts = split_path(key);
  // A missing key or value sets the error and returns false, so nothing is saved.
  return modify(hive, error, [&](Key& root) {
    Key* k = find_key(root, parts);
    if (!k || k->values.erase(ascii_lower(name)) == 0) {
      set_error(error, "registry: no value \"" + name + "\" under \"" + key + "\"");
      return false;
    }
    return true;
  });
}

bool create_key(Hive hive, const std::string& key, std::string* error) {
  auto parts = split_path(key);
  return modify(hive, error, [&](Key& root) {
    // Succeeds even when the key already exists, and the hive is then rewritten unchanged.
    make_key(root, parts);
    return true;
  });
}

bool key_exists(Hive hive, const std::string& key) {
  Key root;
  // An unreadable or damaged hive answers false; an empty key path names the root, which exists
  // even when the file is missing.
  if (!read_hive(hive, root, nullptr)) return false;
  return find_key(root, split_path(key)) != nullptr;
}

bool delete_key(Hive hive, const std::string& key, std::string* error) {
  auto parts = split_path(key);
  if (parts.empty()) {
    set_error(error, "registry: a hive root cannot be deleted");
    return false;
  }
  return modify(hive, error, [&](Key& root) {
    std::vector<std::string> parent_parts(parts.begin(), parts.end() - 1);
    Key* parent = find_key(root, parent_parts);
    // Erasing the slot in the parent frees the whole subtree through its unique_ptr.
    if (!parent || parent->subkeys.erase(ascii_lower(parts.back())) == 0) {
      set_error(error, "registry: no key \"" + key + "\"");
      return false;
    }
    return true;
  });
}

std::vector<std::string> value_names(Hive hive, const std::string& key) {
  std::vector<std::string> names;
  Key root;
  if (!read_hive(hive, root, nullptr)) return names;
  // Names keep the spelling they were created with and come ordered by lower-case name; any read
  // failure or missing key gives an empty list.
  if (Key* k = find_key(root, split_path(key)))
    for (const auto& [lname, nv] : k->values) names.push_back(nv.first);
  return names;
}

std::vector<std::string> subkey_names(Hive hive, const std::string& key) {
  std::vector<std::string> names;
  Key root;
  if (!read_hive(hive, root, nullptr)) return names;
  if (Key* k = find_key(root, split_path(key)))
    for (const auto& [lname, sub] : k->subkeys) names.push_back(sub->name);
  return names;
}

// Replaces each "%NAME%" with that environment variable. With A unset, "%A%B%" keeps "%A%", then
// "B%" has no closing '%' and is copied as it is; "%%" stays, since an empty name is never looked
// up.
std::string expand_environment_strings(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    std::string name = text.substr(open + 1, close - open - 1);
    const char* v = name.empty() ? nullptr : getenv(name.c_str());
    if (v)
      out += v;
    else
      out.append(text, open, close - open + 1);  // unknown references stay as written
    i = close + 1;
  }
  out.append(text, i, std::string::npos);
  return out;
}

}  // namespace platform::reg
