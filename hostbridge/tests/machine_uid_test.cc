#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "disk_serial.h"
#include "machine_uid.h"
#include "private_netns.h"
#include "test_util.h"

namespace {

using namespace CLIENT;
using bridge_test::TempDir;
using bridge_test::WriteFile;

TEST(MachineUid, OfferRule) {
  const std::string space19(19, ' ');
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"S2-1A", true},
      {"a", true},
      {"", false},
      {"                    ", false},        // only spaces
      {" 123", false},                        // no twentieth character
      {space19 + "9", true},                  // a leading space, the twentieth alphanumeric
      {space19 + "-", false},
      {" " + std::string(18, '-') + "Z", true},
      {std::string(25, '-'), false},       // neither the first nor the twentieth
      {"\xc3\xa9" "abc", false},              // bytes of 0x80 and more are no letters
  };
  for (const Case& c : cases) EXPECT_EQ(SerialAccepted(c.text), c.accepted) << '"' << c.text << '"';
}

TEST(MachineUid, Fold) {
  struct Case {
    std::string text;
    uint64_t number;
  } cases[] = {
      {"S2-1A", 28220},
      {"WD-WMAYP1234567", 13651234567ull},
      {"AYP1234567", 13651234567ull},
      {"", 0},
      {"\x80" "123", 0},
      {"\xff", 0},
      {"0", 0},
      {"10", 10},
      {"a-Z", 135},
      {" 1 ", 10},  // spaces count 0
      {"WD-W", 0},
      {"WD-X1", 33631},  // no "WD-W": every character counts
      {std::string(25, '9'), 0},   // wraps modulo 2^64
  };
  uint64_t nines = 0;
  for (int i = 0; i < 25; ++i) nines = nines * 10 + 9;
  cases[sizeof cases / sizeof cases[0] - 1].number = nines;
  for (const Case& c : cases) EXPECT_EQ(FoldSerial(c.text), c.number) << '"' << c.text << '"';
}

class FixedAdapter : public AdapterSource {
 public:
  explicit FixedAdapter(bool present, std::array<uint8_t, 6> mac = {}) : present_(present), mac_(mac) {}
  bool FirstAddress(uint8_t mac[6]) override {
    if (!present_) return false;
    std::copy(mac_.begin(), mac_.end(), mac);
    return true;
  }

 private:
  bool present_;
  std::array<uint8_t, 6> mac_;
};

TEST(MachineUid, Uid) {
  FixedAdapter adapter(true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
  FixedAdapter none(false);
  EXPECT_EQ(MakeMachineUid(0, adapter), "{4cb9ee99-e5b8-8178-d1bb-08fd159f9d2a}");
  EXPECT_EQ(MakeMachineUid(0, none), "{cfcd2084-95d5-65ef-66e7-dff9f98764da}");
  // Only the first half of the text counts: the same first three address bytes, the same uid.
  FixedAdapter other(true, {0x00, 0x1a, 0x2b, 0xff, 0xff, 0xff});
  EXPECT_EQ(MakeMachineUid(0, other), MakeMachineUid(0, adapter));
  // With a 20-digit disk number the address never enters the digest.
  EXPECT_EQ(MakeMachineUid(UINT64_MAX, adapter), MakeMachineUid(UINT64_MAX, other));
  EXPECT_NE(MakeMachineUid(UINT64_MAX, adapter), MakeMachineUid(UINT64_MAX, none));
}

// The machine's first adapter, read from links this test makes in a namespace of its own.
TEST(MachineUid, SystemAdapterIsTheFirstLinkOtherThanLoopback) {
  PrivateNetns ns;
  if (!ns.ok()) ORVO_SKIP_OR_FAIL(ns.why());
  SystemAdapterSource system;
  uint8_t mac[6] = {};
  EXPECT_FALSE(system.FirstAddress(mac)) << "only lo: no adapter";
  FixedAdapter none(false);
  EXPECT_EQ(MakeMachineUid(12345, system), MakeMachineUid(12345, none));

  ASSERT_TRUE(ns.add_link("orvo0", "02:1a:2b:3c:4d:5e", "", false)) << ns.why();
  ASSERT_TRUE(ns.add_link("orvo1", "02:00:00:00:00:02", "10.77.1.2/24")) << ns.why();
  ASSERT_TRUE(system.FirstAddress(mac));
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6),
            (std::vector<uint8_t>{0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  FixedAdapter first(true, {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
  EXPECT_EQ(MakeMachineUid(12345, system), MakeMachineUid(12345, first));
}

// An ATA text field of `words` words from `first` on: first character in the high byte, padded
// with spaces.
void PutAtaText(std::array<uint16_t, 256>& w, size_t first, size_t words, std::string s) {
  s.resize(2 * words, ' ');
  for (size_t i = 0; i < words; ++i)
    w[first + i] = uint16_t(uint8_t(s[2 * i]) << 8 | uint8_t(s[2 * i + 1]));
}

// Identify words whose serial field (words 10-19) holds `serial` and whose model field (words
// 27-46) holds `model`.
std::array<uint16_t, 256> IdentifyBlock(const std::string& serial,
                                        const std::string& model = "ST1000DM003-1ER162") {
  std::array<uint16_t, 256> w{};
  PutAtaText(w, 10, 10, serial);
  PutAtaText(w, 27, 20, model);
  w[9] = 0x4141;
  w[20] = 0x4242;  // neighbours never leak in
  return w;
}

// The 512 bytes a drive sends for those words: each word low byte first.
std::string IdentifyBytes(const std::array<uint16_t, 256>& w) {
  std::string bytes;
  for (uint16_t word : w) {
    bytes.push_back(char(word & 0xFF));
    bytes.push_back(char(word >> 8));
  }
  return bytes;
}

TEST(MachineUid, IdentifySerialText) {
  struct Case {
    std::string serial;
    std::string text;
  } cases[] = {
      {"WD-WMAYP1234567", "WD-WMAYP1234567"},
      {"S2", "S2"},
      {"     WD-WCAV12345678", "     WD-WCAV12345678"},
      {std::string(20, ' '), " "},  // the first character is never cut
      {"12345678901234567890", "12345678901234567890"},
      {"AB CD   ", "AB CD"},
      {std::string("AB\0CD", 5), "AB"},  // a zero byte ends the text
  };
  for (const Case& c : cases) {
    auto w = IdentifyBlock(c.serial);
    EXPECT_EQ(IdentifySerialText(w.data()), c.text) << '"' << c.serial << '"';
  }
  // Byte-swapped words: the high byte comes first.
  std::array<uint16_t, 256> w{};
  w[10] = 0x5332;  // "S2"
  for (int i = 11; i < 20; ++i) w[size_t(i)] = 0x2020;
  EXPECT_EQ(IdentifySerialText(w.data()), "S2");
}

TEST(MachineUid, DecodeSerialHex) {
  struct Case {
    std::string hex;
    std::string text;
  } cases[] = {
      {"32535a41", "S2AZ"},             // pairs swapped within each group of four
      {"3253", "S2"},
      {"325", "P2"},                   // the missing character counts 0
      {"2020", "  "},
      {"0000", ""},                     // zero bytes are dropped
      {"3200", "2"},
      {"4A4B", "@@"},                  // upper-case hex digits count 0
      {"zz31", "1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeSerialHex(c.hex), c.text) << c.hex;
}

// A disk source with canned answers per disk.
class FakeDisks : public DiskSource {
 public:
  std::vector<std::string> disks;
  std::map<std::string, std::string> identify;  // disk -> serial in the identify block
  std::map<std::string, std::string> miniport;
  std::map<std::string, std::string> storage;
  int miniport_asked = 0;
  int storage_asked = 0;
  std::vector<std::string> Disks() override { return disks; }
  bool IdentifyWords(const std::string& disk, uint16_t words[256]) override {
    return Identified(identify, disk, words);
  }
  bool MiniportIdentifyWords(const std::string& disk, uint16_t words[256]) override {
    ++miniport_asked;
    return Identified(miniport, disk, words);
  }
  bool StorageSerial(const std::string& disk, std::string& text) override {
    ++storage_asked;
    auto it = storage.find(disk);
    if (it == storage.end()) return false;
    text = it->second;
    return true;
  }

 private:
  static bool Identified(const std::map<std::string, std::string>& serials,
                         const std::string& disk, uint16_t words[256]) {
    auto it = serials.find(disk);
    if (it == serials.end()) return false;
    auto w = IdentifyBlock(it->second);
    std::copy(w.begin(), w.end(), words);
    return true;
  }
};

TEST(MachineUid, MethodOrder) {
  using Serials = std::map<std::string, std::string>;
  const std::string blank(20, ' ');
  struct Case {
    const char* what;
    std::vector<std::string> disks;
    Serials identify, miniport, storage;
    uint64_t number;
    std::string method, disk;
    bool miniport_asked, storage_asked;
  } cases[] = {
      {"the drive method answers, its first text refused", {"sda", "sdb"},
       {{"sda", " "}, {"sdb", "S2-1A"}}, {{"sda", "MINI1"}}, {{"sda", "WD-WMAYP1234567"}},
       28220, "drive", "sdb", false, false},
      {"the drive method answers with blanks only", {"sda", "sdb", "sdc"}, {{"sdb", blank}},
       {{"sda", "MINI1"}}, {{"sda", "WD-WMAYP1234567"}}, 0, "", "", false, false},
      {"the miniport method answers, its first text refused", {"sda", "sdb"}, {},
       {{"sda", "-"}, {"sdb", "S2-1A"}}, {{"sda", "WD-WMAYP1234567"}}, 28220, "miniport", "sdb",
       true, false},
      {"the miniport method answers with blanks only", {"sda", "sdb"}, {}, {{"sdb", blank}},
       {{"sda", "WD-WMAYP1234567"}}, 0, "", "", true, false},
      {"only the storage method answers", {"sda", "sdb"}, {}, {},
       {{"sda", "-refused"}, {"sdb", "WD-WMAYP1234567"}}, 13651234567ull, "storage", "sdb", true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDisks d;
    d.disks = c.disks;
    d.identify = c.identify;
    d.miniport = c.miniport;
    d.storage = c.storage;
    DiskSerial s = GetDiskSerialId(d);
    EXPECT_EQ(s.number, c.number);
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.disk, c.disk);
    EXPECT_EQ(d.miniport_asked > 0, c.miniport_asked);
    EXPECT_EQ(d.storage_asked > 0, c.storage_asked);
  }
  {
    // A serial longer than 1023 characters is cut; one with a byte of 0x80 and more first is 0.
    FakeDisks d;
    d.disks = {"sda"};
    d.storage = {{"sda", std::string(2000, '1')}};
    uint64_t expected = 0;
    for (int i = 0; i < 1023; ++i) expected = expected * 10 + 1;
    EXPECT_EQ(GetDiskSerialId(d).number, expected);
    d.storage = {{"sda", std::string(19, ' ') + "\xff" + "x"}};
    EXPECT_EQ(GetDiskSerialId(d).number, 0u);
    FakeDisks none;
    EXPECT_EQ(GetDiskSerialId(none).number, 0u);
  }
}

// A fake /sys/block and udev database.
class SysfsTree {
 public:
  SysfsTree() {
    mkdir((dir_ / "block").c_str(), 0755);
    mkdir((dir_ / "udev").c_str(), 0755);
  }
  void Disk(const std::string& name, const std::string& dev) {
    mkdir(Block(name).c_str(), 0755);
    mkdir((Block(name) + "/device").c_str(), 0755);
    WriteFile(Block(name) + "/dev", dev + "\n");
  }
  void File(const std::string& disk, const std::string& rel, const std::string& data) {
    WriteFile(Block(disk) + "/" + rel, data);
  }
  void Udev(const std::string& dev, const std::string& data) { WriteFile(dir_ / "udev/b" + dev, data); }
  std::string Block(const std::string& name) const { return dir_ / "block/" + name; }
  SysfsDiskSource Source(SgIoCall sg_io = SystemSgIo) const {
    return SysfsDiskSource(dir_ / "block", dir_ / "udev", Dev(), std::move(sg_io));
  }
  std::string Dev() const { return dir_ / "dev"; }

 private:
  TempDir dir_;
};

std::string Vpd(const std::string& text, size_t declared) {
  std::string page("\x00\x80", 2);
  page.push_back(char(declared >> 8));
  page.push_back(char(declared & 0xFF));
  return page + text;
}

TEST(MachineUid, SysfsSource) {
  SysfsTree t;
  for (const char* skipped : {"loop0", "ram1", "zram0", "dm-0", "md127", "sr0", "nbd3"}) {
    t.Disk(skipped, "7:0");
    t.File(skipped, "serial", "SKIPPED\n");
  }
  t.Disk("vdb", "254:16");
  t.Disk("sda", "8:0");
  t.Disk("nvme0n1", "259:0");
  t.File("vdb", "serial", "VIRTIO-B\n");
  t.File("sda", "device/vpd_pg80", Vpd("  ZA1B2C3D    ", 14));
  t.Udev("259:0", "S:disk/by-id/x\nE:ID_SERIAL=long one\nbroken line\nE:ID_SERIAL_SHORT=NV-123\n");
  SysfsDiskSource s = t.Source();
  EXPECT_EQ(s.Disks(), (std::vector<std::string>{"nvme0n1", "sda", "vdb"}));
  std::string text;
  ASSERT_TRUE(s.StorageSerial("nvme0n1", text));
  EXPECT_EQ(text, "NV-123");
  ASSERT_TRUE(s.StorageSerial("sda", text));
  EXPECT_EQ(text, "  ZA1B2C3D    ");  // offered as it is
  ASSERT_TRUE(s.StorageSerial("vdb", text));
  EXPECT_EQ(text, "VIRTIO-B");
  uint16_t words[256];
  EXPECT_FALSE(s.IdentifyWords("sda", words));  // no device node here
  // nvme0n1 comes first and is accepted.
  DiskSerial serial = GetDiskSerialId(s);
  EXPECT_EQ(serial.method, "storage");
  EXPECT_EQ(serial.disk, "nvme0n1");
  EXPECT_EQ(serial.number, FoldSerial("NV-123"));
}

TEST(MachineUid, SysfsSourceBadInput) {
  SysfsTree t;
  t.Disk("sda", "8:0");
  t.Disk("sdb", "8:16");
  t.Disk("sdc", "8:32");
  t.Disk("sdd", "8:48");
  t.Disk("sde", "8:64");
  t.File("sda", "device/vpd_pg80", std::string("\x00\x80\x00", 3));   // shorter than 4 bytes
  t.File("sdb", "device/vpd_pg80", Vpd("AB", 200));                   // length past the end
  t.File("sdc", "device/serial", "\n");                               // empty: go on
  t.Udev("8:32", "E:ID_SERIAL_SHORT=\nE:ID_SERIAL_SHORT=UDEV1\n");
  t.File("sdd", "serial", std::string(1, '\x80') + std::string(1999, 'x'));
  t.Udev("8:64", std::string("\xff\xfe\x00junk\nE:ID_SERIAL_SHORT", 25));  // no value
  SysfsDiskSource s = t.Source();
  std::string text;
  EXPECT_FALSE(s.StorageSerial("sda", text));
  ASSERT_TRUE(s.StorageSerial("sdb", text));
  EXPECT_EQ(text, "AB");
  ASSERT_TRUE(s.StorageSerial("sdc", text));
  EXPECT_EQ(text, "UDEV1");
  ASSERT_TRUE(s.StorageSerial("sdd", text));
  EXPECT_EQ(text.size(), 2000u);
  EXPECT_FALSE(s.StorageSerial("sde", text));
  EXPECT_FALSE(s.StorageSerial("missing", text));
  DiskSerial serial = GetDiskSerialId(s);
  EXPECT_EQ(serial.disk, "sdb");
  EXPECT_EQ(serial.number, FoldSerial("AB"));
}

// How the stand-in device answers one SG_IO request.
struct SgReply {
  int err = 0;
  uint8_t status = 0;
  uint16_t host = 0;
  uint16_t driver = 0;
  std::string sense;
  int resid = 0;
  std::string block;  // what lands in the data buffer
};

SgReply Delivered(const std::string& block) {
  SgReply r;
  r.block = block;
  return r;
}

SgReply Failed(int err) {
  SgReply r;
  r.err = err;
  return r;
}

// CHECK CONDITION with `sense`, the block delivered all the same.
SgReply Checked(const std::string& block, const std::string& sense) {
  SgReply r = Delivered(block);
  r.status = 0x02;
  r.driver = 0x08;
  r.sense = sense;
  return r;
}

// Descriptor-format sense with an ATA status return descriptor.
std::string DescriptorSense(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t ata_status) {
  std::string s = {'\x72', char(key), char(asc), char(ascq), 0, 0, 0, 14};
  std::string d(14, '\0');
  d[0] = '\x09';
  d[1] = '\x0c';
  d[13] = char(ata_status);
  return s + d;
}

// Fixed-format sense; with ASC/ASCQ 00/1D the information field holds the ATA registers.
std::string FixedSense(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t ata_status) {
  std::string s(18, '\0');
  s[0] = '\x70';
  s[2] = char(key);
  s[4] = char(ata_status);
  s[7] = 10;
  s[12] = char(asc);
  s[13] = char(ascq);
  return s;
}

// Answers per device path; remembers what it was asked.
struct FakeSgIo {
  std::map<std::string, SgReply> replies;
  std::vector<std::string> paths;
  std::vector<uint8_t> cdb;
  int direction = 0;
  unsigned length = 0, timeout = 0;

  SgIoCall Call() {
    return [this](const std::string& path, sg_io_hdr_t& io) {
      paths.push_back(path);
      cdb.assign(io.cmdp, io.cmdp + io.cmd_len);
      direction = io.dxfer_direction;
      length = io.dxfer_len;
      timeout = io.timeout;
      auto it = replies.find(path);
      if (it == replies.end()) return ENOENT;
      const SgReply& r = it->second;
      if (r.err != 0) return r.err;
      memcpy(io.dxferp, r.block.data(), std::min<size_t>(r.block.size(), io.dxfer_len));
      io.sb_len_wr = uint8_t(std::min<size_t>(r.sense.size(), io.mx_sb_len));
      memcpy(io.sbp, r.sense.data(), io.sb_len_wr);
      io.status = r.status;
      io.masked_status = uint8_t(r.status >> 1);
      io.host_status = r.host;
      io.driver_status = r.driver;
      io.resid = r.resid;
      io.info = (r.status || r.host || r.driver) ? SG_INFO_CHECK : SG_INFO_OK;
      return 0;
    };
  }
};

// The miniport method on a disk whose identify answer comes from the stand-in device; the
// storage method has its own serial ready, so a failed identify shows as a storage answer.
TEST(MachineUid, MiniportAnswers) {
  const std::string good = IdentifyBytes(IdentifyBlock("WD-WMAYP1234567"));
  SgReply short_transfer = Delivered(good);
  short_transfer.resid = 256;
  SgReply host_error = Delivered(good);
  host_error.host = 0x01;  // no connection
  SgReply timed_out = Delivered(good);
  timed_out.driver = 0x06;
  SgReply busy = Delivered(good);
  busy.status = 0x08;
  struct Case {
    const char* what;
    SgReply reply;
    std::string method;  // "" when the miniport answered but its text was refused
    std::string folded;  // the accepted text
  } cases[] = {
      {"serial", Delivered(good), "miniport", "WD-WMAYP1234567"},
      {"spaces inside", Delivered(IdentifyBytes(IdentifyBlock("AB 12 CD"))), "miniport",
       "AB 12 CD"},
      {"leading spaces, alphanumeric twentieth",
       Delivered(IdentifyBytes(IdentifyBlock("     WD-WCAV12345678"))), "miniport",
       "     WD-WCAV12345678"},
      {"odd characters", Delivered(IdentifyBytes(IdentifyBlock("X#/_.~\x7f\xe9" "9"))),
       "miniport", "X#/_.~\x7f\xe9" "9"},
      {"all blank", Delivered(IdentifyBytes(IdentifyBlock(std::string(20, ' ')))), "", ""},
      {"punctuation first", Delivered(IdentifyBytes(IdentifyBlock("#12345"))), "", ""},
      {"no model text",
       Delivered(IdentifyBytes(IdentifyBlock("WD-WMAYP1234567", std::string(40, '\0')))),
       "storage", "STORAGE1"},
      {"no such device", Failed(ENOENT), "storage", "STORAGE1"},
      {"no right", Failed(EACCES), "storage", "STORAGE1"},
      {"command refused to the caller", Failed(EPERM), "storage", "STORAGE1"},
      {"no SCSI command set", Failed(ENOTTY), "storage", "STORAGE1"},
      {"host error", host_error, "storage", "STORAGE1"},
      {"driver time-out", timed_out, "storage", "STORAGE1"},
      {"busy", busy, "storage", "STORAGE1"},
      {"short transfer", short_transfer, "storage", "STORAGE1"},
      {"aborted by the drive (not ATA, or a packet device)",
       Checked(good, DescriptorSense(0x0B, 0x00, 0x00, 0x51)), "storage", "STORAGE1"},
      {"opcode unknown to a SCSI disk", Checked(good, FixedSense(0x05, 0x20, 0x00, 0)),
       "storage", "STORAGE1"},
      {"check condition without sense", Checked(good, ""), "storage", "STORAGE1"},
      {"registers returned, status good",
       Checked(good, DescriptorSense(0x01, 0x00, 0x1D, 0x50)), "miniport", "WD-WMAYP1234567"},
      {"registers returned, error bit", Checked(good, DescriptorSense(0x01, 0x00, 0x1D, 0x51)),
       "storage", "STORAGE1"},
      {"registers returned, device fault",
       Checked(good, DescriptorSense(0x00, 0x00, 0x1D, 0x70)), "storage", "STORAGE1"},
      {"fixed-format registers, error bit", Checked(good, FixedSense(0x01, 0x00, 0x1D, 0x51)),
       "storage", "STORAGE1"},
      {"register descriptor cut short",
       Checked(good, DescriptorSense(0x01, 0x00, 0x1D, 0x50).substr(0, 12)), "storage",
       "STORAGE1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SysfsTree t;
    t.Disk("sda", "8:0");
    t.File("sda", "serial", "STORAGE1\n");
    FakeSgIo device;
    device.replies[t.Dev() + "/sda"] = c.reply;
    SysfsDiskSource source = t.Source(device.Call());
    DiskSerial serial = GetDiskSerialId(source);
    EXPECT_EQ(serial.method, c.method);
    EXPECT_EQ(serial.number, FoldSerial(c.folded));
    EXPECT_EQ(device.paths, std::vector<std::string>{t.Dev() + "/sda"});
  }
}

TEST(MachineUid, MiniportRequest) {
  SysfsTree t;
  t.Disk("sda", "8:0");
  t.Disk("sdb", "8:16");
  FakeSgIo device;
  device.replies[t.Dev() + "/sda"] = Failed(ENOTTY);
  device.replies[t.Dev() + "/sdb"] = Delivered(IdentifyBytes(IdentifyBlock("S2-1A")));
  SysfsDiskSource source = t.Source(device.Call());
  DiskSerial serial = GetDiskSerialId(source);
  EXPECT_EQ(serial.method, "miniport");
  EXPECT_EQ(serial.disk, "sdb");
  EXPECT_EQ(serial.number, 28220u);
  EXPECT_EQ(device.paths, (std::vector<std::string>{t.Dev() + "/sda", t.Dev() + "/sdb"}));
  // ATA PASS-THROUGH (16): PIO data-in, one 512-byte block counted in the count field, from
  // the device; IDENTIFY DEVICE.
  EXPECT_EQ(device.cdb, (std::vector<uint8_t>{0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                              0xEC, 0}));
  EXPECT_EQ(device.direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(device.length, 512u);
  EXPECT_GT(device.timeout, 0u);
}

// The real call on things that are no ATA disk fails and leaves the way to the next method.
TEST(MachineUid, SystemSgIoOffAtaDisks) {
  TempDir dir;
  WriteFile(dir / "sda", std::string(4096, 'x'));
  sg_io_hdr_t io{};
  EXPECT_EQ(SystemSgIo(dir / "missing", io), ENOENT);
  EXPECT_EQ(SystemSgIo(dir / "sda", io), ENOTTY);  // a file is never sent the request
  uint16_t words[256];
  SysfsDiskSource files(dir / "block", dir / "udev", dir.path());
  EXPECT_FALSE(files.MiniportIdentifyWords("sda", words));
  SysfsDiskSource machine;
  struct stat st;
  if (stat("/dev/loop0", &st) == 0 && S_ISBLK(st.st_mode)) {
    EXPECT_FALSE(machine.MiniportIdentifyWords("loop0", words));  // a disk without SCSI commands
  }
  // The machine's own disks, whatever they are, answer without harm.
  for (const std::string& disk : machine.Disks()) machine.MiniportIdentifyWords(disk, words);
}

TEST(MachineUid, AtMostSixteenDisks) {
  SysfsTree t;
  for (int i = 0; i < 20; ++i) {
    char name[8];
    snprintf(name, sizeof name, "vd%c", 'a' + i);
    t.Disk(name, "254:" + std::to_string(i));
  }
  t.File("vdt", "serial", "LAST\n");  // the twentieth disk is never looked at
  SysfsDiskSource s = t.Source();
  EXPECT_EQ(s.Disks().size(), 16u);
  EXPECT_EQ(GetDiskSerialId(s).number, 0u);
}

}  // namespace
