#include "disk_serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// ATA PASS-THROUGH (16) carrying IDENTIFY DEVICE: PIO data-in, the transfer length in the
// count field counted in 512-byte blocks, from the device.
constexpr uint8_t kAtaPassThrough16 = 0x85;
constexpr uint8_t kProtocolPioDataIn = 4;
constexpr uint8_t kTransferFromDevice = 0x08;  // T_DIR
constexpr uint8_t kLengthInBlocks = 0x04;      // BYTE_BLOCK
constexpr uint8_t kLengthInCount = 0x02;       // T_LENGTH
constexpr uint8_t kAtaIdentifyDevice = 0xEC;
constexpr unsigned kIdentifyTimeoutMs = 10000;

constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr unsigned kDriverSense = 0x08;
constexpr uint8_t kSenseNoSense = 0x0;
constexpr uint8_t kSenseRecoveredError = 0x1;
constexpr uint8_t kAtaStatusReturnDescriptor = 0x09;
constexpr uint8_t kAtaStatusErr = 0x01;
constexpr uint8_t kAtaStatusDeviceFault = 0x20;

bool AtaStatusFailed(uint8_t status) {
  return (status & (kAtaStatusErr | kAtaStatusDeviceFault)) != 0;
}

// Sense data says the command went well only with NO SENSE or RECOVERED ERROR (what a
// translation reports with the ATA registers attached) and an ATA status without ERR or DF.
bool SenseAllowsSuccess(const uint8_t* sense, size_t len) {
  if (len < 1) return false;
  const uint8_t format = sense[0] & 0x7F;
  if (format == 0x72 || format == 0x73) {
    if (len < 8) return false;
    const uint8_t key = sense[1] & 0x0F;
    if (key != kSenseNoSense && key != kSenseRecoveredError) return false;
    const size_t end = std::min(len, size_t(8) + sense[7]);
    for (size_t at = 8; at + 2 <= end; at += size_t(2) + sense[at + 1]) {
      if (sense[at] != kAtaStatusReturnDescriptor) continue;
      if (at + 14 > end) return false;
      if (AtaStatusFailed(sense[at + 13])) return false;
    }
    return true;
  }
  if (format == 0x70 || format == 0x71) {
    if (len < 3) return false;
    const uint8_t key = sense[2] & 0x0F;
    if (key != kSenseNoSense && key != kSenseRecoveredError) return false;
    // ASC/ASCQ 00/1D: ATA pass-through information available, the status in byte 4.
    if (len >= 14 && sense[12] == 0x00 && sense[13] == 0x1D && AtaStatusFailed(sense[4]))
      return false;
    return true;
  }
  return false;
}

// Whether a finished request delivered the whole block without an error from the host, the
// driver, the device or the ATA translation.
bool PassThroughSucceeded(const sg_io_hdr_t& io) {
  if (io.host_status != 0) return false;
  if ((io.driver_status & ~kDriverSense) != 0) return false;
  if (io.resid != 0) return false;
  const size_t sense_len = std::min<size_t>(io.sb_len_wr, io.mx_sb_len);
  if (io.status == kScsiGood)
    return sense_len == 0 || SenseAllowsSuccess(io.sbp, sense_len);
  if (io.status == kScsiCheckCondition) return SenseAllowsSuccess(io.sbp, sense_len);
  return false;
}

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

int SystemSgIo(const std::string& path, sg_io_hdr_t& io) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  // Only disks are asked: on another kind of file the request number may mean something else.
  struct stat st;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISBLK(st.st_mode))
    err = ENOTTY;
  else if (ioctl(fd, SG_IO, &io) != 0)
    err = errno;
  close(fd);
  return err;
}

SysfsDiskSource::SysfsDiskSource(std::string sys_block, std::string udev_data, std::string dev,
                                 SgIoCall sg_io)
    : sys_block_(std::move(sys_block)),
      udev_data_(std::move(udev_data)),
      dev_(std::move(dev)),
      sg_io_(std::move(sg_io)) {}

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

bool SysfsDiskSource::MiniportIdentifyWords(const std::string& disk, uint16_t words[256]) {
  uint8_t cdb[16] = {};
  cdb[0] = kAtaPassThrough16;
  cdb[1] = kProtocolPioDataIn << 1;
  cdb[2] = kTransferFromDevice | kLengthInBlocks | kLengthInCount;
  cdb[6] = 1;  // one block
  cdb[14] = kAtaIdentifyDevice;
  uint8_t block[512] = {};
  uint8_t sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof cdb;
  io.cmdp = cdb;
  io.dxfer_len = sizeof block;
  io.dxferp = block;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.timeout = kIdentifyTimeoutMs;
  if (!sg_io_ || sg_io_(dev_ + "/" + disk, io) != 0 || !PassThroughSucceeded(io)) return false;
  // The words as the drive sends them, low byte first; the model field starts at word 27.
  if (block[54] == 0) return false;
  for (int i = 0; i < 256; ++i) words[i] = uint16_t(block[2 * i] | block[2 * i + 1] << 8);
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
  std::string accepted;
  auto offer = [&](const std::string& text, const char* method, const std::string& disk) {
    if (!accepted.empty() || !SerialAccepted(text)) return;
    accepted = text.substr(0, kMaxSerialText);
    result.method = method;
    result.disk = disk;
  };
  std::vector<std::string> disks = source.Disks();
  if (disks.size() > kMaxDisks) disks.resize(kMaxDisks);

  // An identify method that answered for some disk ends the search, whether or not a text
  // was accepted.
  using Identify = bool (DiskSource::*)(const std::string&, uint16_t*);
  auto identify_method = [&](Identify identify, const char* method) {
    bool found = false;
    for (const std::string& disk : disks) {
      uint16_t words[256];
      if (!(source.*identify)(disk, words)) continue;
      found = true;
      offer(IdentifySerialText(words), method, disk);
    }
    return found;
  };
  if (!identify_method(&DiskSource::IdentifyWords, "drive") &&
      !identify_method(&DiskSource::MiniportIdentifyWords, "miniport")) {
    for (const std::string& disk : disks) {
      std::string text;
      if (source.StorageSerial(disk, text)) offer(text, "storage", disk);
    }
  }
  result.number = FoldSerial(accepted);
  return result;
}

}  // namespace CLIENT
