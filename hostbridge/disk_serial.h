#pragma once
// The disk number of the machine identifier: the serial text of the first disk that gives one,
// folded into a number.
//
// The methods are tried in order, each only when the ones before found nothing:
//   drive      the identify block of each disk (HDIO_GET_IDENTITY on its device node; it needs
//              read access to the node, so it fails quietly for an ordinary user);
//   miniport   the identify block of each of the same disks through SG_IO with an ATA
//              PASS-THROUGH (16) command, 10 s at most per disk; it needs CAP_SYS_RAWIO and a
//              disk behind an ATA translation, so it fails for an ordinary user and for
//              virtio, NVMe and plain SCSI disks;
//   storage    each disk's serial text from sysfs or the udev database (the same page the
//              storage-property query returned), offered as it is; the media serial number
//              has no counterpart.
// The older-family method (a VxD) never applies.
#include <scsi/sg.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CLIENT {

constexpr size_t kMaxDisks = 16;
constexpr size_t kMaxSerialText = 1023;

// The serial text of 256 identify words: words 10-19, high byte then low byte, trailing spaces
// cut (never the first character), ending at a zero byte.
std::string IdentifySerialText(const uint16_t words[256]);
// A serial in hexadecimal: per group of four characters c0 c1 c2 c3 (missing ones count 0), the
// byte of the pair c2 c3, then that of c0 c1; only '1'-'9' and 'a'-'f' carry a value; bytes of
// value 0 are dropped.
std::string DecodeSerialHex(const std::string& text);
// The offer rule: the first or the twentieth character is an ASCII letter or digit.
bool SerialAccepted(const std::string& text);
// The fold: 0 for an empty text or a first byte of 0x80 or more; "WD-W" skips five characters;
// then each character but '-' is value * 10 + its digit ('1'-'9' 1-9, letters 10-35, anything
// else 0), modulo 2^64.
uint64_t FoldSerial(const std::string& text);

class DiskSource {
 public:
  virtual ~DiskSource() = default;
  // Whole disks, in the order of Windows' drive numbers, at most kMaxDisks.
  virtual std::vector<std::string> Disks() = 0;
  // The drive method: the disk's raw identify block. False when it cannot be had.
  virtual bool IdentifyWords(const std::string& disk, uint16_t words[256]) = 0;
  // The miniport method: the disk's identify block through ATA pass-through. False when the
  // command fails or the block's model field starts with a zero byte.
  virtual bool MiniportIdentifyWords(const std::string& disk, uint16_t words[256]) = 0;
  // The storage method: the disk's serial text. False when it has none.
  virtual bool StorageSerial(const std::string& disk, std::string& text) = 0;
};

// One SG_IO request on the device node `path`, opened O_RDONLY | O_NONBLOCK for the call only:
// 0 when the ioctl went through (the request's status fields then tell how the command ended),
// else the errno value of the open or the ioctl.
using SgIoCall = std::function<int(const std::string& path, sg_io_hdr_t& io)>;
int SystemSgIo(const std::string& path, sg_io_hdr_t& io);

// The machine's disks: /sys/block in name order without loop, ram, zram, dm-, md, sr and nbd
// devices. Serial texts: device/serial or serial, else device/vpd_pg80 (length in bytes 2-3,
// text from byte 4), else E:ID_SERIAL_SHORT= in <udev data>/b<major>:<minor>. Block devices are
// only read; the identify command of the miniport method reads the drive and changes nothing.
class SysfsDiskSource : public DiskSource {
 public:
  explicit SysfsDiskSource(std::string sys_block = "/sys/block",
                           std::string udev_data = "/run/udev/data", std::string dev = "/dev",
                           SgIoCall sg_io = SystemSgIo);
  std::vector<std::string> Disks() override;
  bool IdentifyWords(const std::string& disk, uint16_t words[256]) override;
  bool MiniportIdentifyWords(const std::string& disk, uint16_t words[256]) override;
  bool StorageSerial(const std::string& disk, std::string& text) override;

 private:
  std::string sys_block_, udev_data_, dev_;
  SgIoCall sg_io_;
};

struct DiskSerial {
  uint64_t number = 0;
  std::string method;  // "drive", "miniport", "storage" or empty when no text was accepted
  std::string disk;
};

DiskSerial GetDiskSerialId(DiskSource& source);

}  // namespace CLIENT
