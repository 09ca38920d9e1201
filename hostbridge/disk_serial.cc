#include "disk_serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace CLIENT {
namespace {

bool AsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// At most `limit` bytes of a small file (sysfs attributes, udev records).
bool ReadSmallFile(const std::string& path, std::string& out, size_t limit = 8192) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return true;
}

// A sysfs text attribute without the line feed sysfs ends it with, up to a NUL.
bool ReadTextAttribute(const std::string& path, std::string& text) {
  std::string raw;
  if (!ReadSmallFile(path, raw)) return false;
  raw = raw.substr(0, strnlen(raw.data(), raw.size()));
  if (!raw.empty() && raw.back() == '\n') raw.pop_back();
  if (raw.empty()) return false;
  text = raw;
  return true;
}

// SCSI page 0x80, the unit serial number: the length in bytes 2-3, the text from byte 4.
bool ReadVpdPage80(const std::string& path, std::string& text) {
  std::string raw;
  if (!ReadSmallFile(path, raw) || raw.size() < 4) return false;
  size_t len = size_t(uint8_t(raw[2])) << 8 | uint8_t(raw[3]);
  len = std::min(len, raw.size() - 4);
  std::string t = raw.substr(4, len);
  t = t.substr(0, strnlen(t.data(), t.size()));
  if (t.empty()) return false;
  text = t;
  return true;
}

bool ReadUdevSerial(const std::string& path, std::string& text) {
  std::string raw;
  if (!ReadSmallFile(path, raw, 65536)) return false;
  const std::string key = "E:ID_SERIAL_SHORT=";
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    value = value.substr(0, strnlen(value.data(), value.size()));
    if (value.empty()) continue;
    text = value;
    return true;
  }
  return false;
}

struct Offer {
  std::string text;
  void Make(const std::string& offered) {
    if (!text.empty() || !SerialAccepted(offered)) return;
    text = offered.substr(0, kMaxSerialText);
  }
};

}  // namespace

std::string IdentifySerialText(const uint16_t words[256]) {
  char s[21];
  for (int i = 0; i < 10; ++i) {
    s[2 * i] = char(words[10 + i] >> 8);
    s[2 * i + 1] = char(words[10 + i] & 0xFF);
  }
  s[20] = '\0';
  for (int i = 19; i > 0 && s[i] == ' '; --i) s[i] = '\0';
  return std::string(s, strnlen(s, 20));
}

std::string DecodeSerialHex(const std::string& text) {
  auto value = [&text](size_t i) -> int {
    if (i >= text.size()) return 0;
    char c = text[i];
    if (c >= '1' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int second = value(i + 2) * 16 + value(i + 3);
    int first = value(i) * 16 + value(i + 1);
    if (second != 0) out.push_back(char(second));
    if (first != 0) out.push_back(char(first));
  }
  return out;
}

bool SerialAccepted(const std::string& text) {
  return (!text.empty() && AsciiAlnum(text[0])) || (text.size() >= 20 && AsciiAlnum(text[19]));
}

uint64_t FoldSerial(const std::string& text) {
  if (text.empty() || uint8_t(text[0]) >= 0x80) return 0;
  size_t i = text.compare(0, 4, "WD-W") == 0 ? 5 : 0;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-') continue;
    uint64_t digit = 0;
    if (c >= '1' && c <= '9')
      digit = uint64_t(c - '0');
    else if (c >= 'A' && c <= 'Z')
      digit = uint64_t(c - 'A' + 10);
    else if (c >= 'a' && c <= 'z')
      digit = uint64_t(c - 'a' + 10);
    v = v * 10 + digit;
  }
  return v;
}

SysfsDiskSource::SysfsDiskSource(std::string sys_block, std::string udev_data, std::string dev)
    : sys_block_(std::move(sys_block)), udev_data_(std::move(udev_data)), dev_(std::move(dev)) {}

std::vector<std::string> SysfsDiskSource::Disks() {
  std::vector<std::string> names;
  DIR* dir = opendir(sys_block_.c_str());
  if (dir == nullptr) return names;
  static const char* const kSkipped[] = {"loop", "ram", "zram", "dm-", "md", "sr", "nbd"};
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    bool skip = false;
    for (const char* prefix : kSkipped)
      if (name.compare(0, strlen(prefix), prefix) == 0) skip = true;
    if (!skip) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxDisks) names.resize(kMaxDisks);
  return names;
}

bool SysfsDiskSource::IdentifyWords(const std::string& disk, uint16_t words[256]) {
  int fd = open((dev_ + "/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t id[512];
  bool ok = ioctl(fd, HDIO_GET_IDENTITY, id) == 0;
  close(fd);
  if (!ok) return false;
  for (int i = 0; i < 256; ++i) words[i] = uint16_t(id[2 * i] | id[2 * i + 1] << 8);
  // The kernel hands the serial over as a string in reading order; the drive's words carry its
  // first character in the high byte.
  for (int i = 10; i < 20; ++i) words[i] = uint16_t(id[2 * i] << 8 | id[2 * i + 1]);
  return true;
}

bool SysfsDiskSource::StorageSerial(const std::string& disk, std::string& text) {
  const std::string base = sys_block_ + "/" + disk;
  if (ReadTextAttribute(base + "/device/serial", text)) return true;
  if (ReadTextAttribute(base + "/serial", text)) return true;
  if (ReadVpdPage80(base + "/device/vpd_pg80", text)) return true;
  std::string dev;
  if (!ReadTextAttribute(base + "/dev", dev)) return false;
  return ReadUdevSerial(udev_data_ + "/b" + dev, text);
}

DiskSerial GetDiskSerialId(DiskSource& source) {
  DiskSerial result;
  Offer offer;
  std::vector<std::string> disks = source.Disks();
  if (disks.size() > kMaxDisks) disks.resize(kMaxDisks);

  bool found = false;  // the drive method answered for some disk
  for (const std::string& disk : disks) {
    uint16_t words[256];
    if (!source.IdentifyWords(disk, words)) continue;
    found = true;
    bool empty = offer.text.empty();
    offer.Make(IdentifySerialText(words));
    if (empty && !offer.text.empty()) {
      result.method = "drive";
      result.disk = disk;
    }
  }
  // The miniport method has no counterpart.
  if (!found) {
    for (const std::string& disk : disks) {
      std::string text;
      if (!source.StorageSerial(disk, text)) continue;
      bool empty = offer.text.empty();
      offer.Make(text);
      if (empty && !offer.text.empty()) {
        result.method = "storage";
        result.disk = disk;
      }
    }
  }
  result.number = FoldSerial(offer.text);
  return result;
}

}  // namespace CLIENT
