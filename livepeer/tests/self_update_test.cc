// Self-update without a network: the item-name cleaning, the "UT" times, the page, the
// installation of packages into a temporary library folder and the publisher check.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flagless_rename.h"
#include "scoped_env.h"
#include "service/auto_update.h"
#include "service/unzip_all.h"
#include "service/update_install.h"
#include "service/zip_item.h"
#include "shared/coding.h"
#include "update_fixture.h"

namespace livepeer {
namespace {

using namespace livepeer::testing;

TEST(ZipItemName, CleaningAndRefusal) {
  const std::string n260(260, 'n');
  const struct {
    std::string stored;
    const char* cleaned;  // null: refused
  } rows[] = {
      {"C:/x", "x"},
      {"C:\\a\\b.txt", "a/b.txt"},
      {"/x", "x"},
      {"\\x", "x"},
      {"//x", "x"},
      {"a:b", "b"},
      {"C:/D:/x", "x"},
      {"a/../b", "b"},
      {"a\\..\\b", "b"},
      {"d/sub/f.txt", "d/sub/f.txt"},
      {"x/..y/z", "x/..y/z"},
      {"./x", "./x"},
      {n260, n260.c_str()},
      {"../x", nullptr},
      {"..\\x", nullptr},
      {"a/../../x", nullptr},
      {"a/b/..", nullptr},
      {"..", nullptr},
      {"", nullptr},
      {"C:/", nullptr},
      {std::string("a\0b", 3), nullptr},
      {std::string(261, 'n'), nullptr},
  };
  for (const auto& row : rows) {
    // A sentinel that shows whether a refusal still wrote to the output.
    std::string cleaned = "unchanged";
    const bool ok = clean_item_name(row.stored, cleaned);
    // A null `cleaned` marks a name that must be refused. Drive prefixes, leading slashes and
    // inner ".." are removed and backslashes become slashes, but a ".." that would leave the root,
    // an empty name, a NUL byte or more than 260 characters is refused.
    if (row.cleaned) {
      EXPECT_TRUE(ok) << row.stored;
      EXPECT_EQ(cleaned, row.cleaned) << row.stored;
    } else {
      EXPECT_FALSE(ok) << row.stored;
      EXPECT_EQ(cleaned, "unchanged") << row.stored;
    }
  }
}

// One extra-field block: a 16-bit little-endian id, a 16-bit little-endian size, then the data.
// `size` can claim a length other than the data's. For example, block(0x5455, ut_data(1, {w})) is
// 4 + 5 = 9 bytes.
std::string block(uint16_t id, const std::string& data, int size = -1) {
  std::string out;
  orvo::PutFixed16LE(out, id);
  orvo::PutFixed16LE(out, uint16_t(size < 0 ? data.size() : size_t(size)));
  return out + data;
}

// A flags byte followed by each time as a 32-bit little-endian value. Flags 7 with three times
// makes 13 bytes.
std::string ut_data(uint8_t flags, const std::vector<uint32_t>& times) {
  std::string out(1, char(flags));
  for (uint32_t t : times) orvo::PutFixed32LE(out, t);
  return out;
}

TEST(ZipItemTimes, UtBlocks) {
  // The rows show flag bit 1 selecting the write time, bit 2 the access time and bit 4 the create
  // time. A block that claims 13 bytes when only 5 follow runs past the field and is not found.
  const uint32_t w = 981173106, a = 981173200, c = 981000000;
  const struct {
    const char* what;
    std::string extra;
    bool found;
    ut_times want;
  } rows[] = {
      {"flags 1, one time", block(0x5455, ut_data(1, {w})), true, {true, false, false, w, 0, 0}},
      {"flags 7, three times", block(0x5455, ut_data(7, {w, a, c})), true, {true, true, true, w, a, c}},
      // The block says 5 bytes: the write time only, nothing past it (the access time's bytes
      // follow in the field, as the next block's).
      {"flags 7 with 4 data bytes", block(0x5455, ut_data(7, {w}), 5) + ut_data(0, {a}), true,
       {true, false, false, w, 0, 0}},
      {"a block size past the extra field", block(0x5455, ut_data(1, {w}), 13), false, {}},
      {"UT behind another block", block(0x000a, std::string(8, 'x')) + block(0x5455, ut_data(2, {a})),
       true, {false, true, false, 0, a, 0}},
      {"only another block", block(0x7875, std::string(11, 'u')), false, {}},
      {"no extra field", "", false, {}},
  };
  for (const auto& row : rows) {
    ut_times got;
    const auto* bytes = reinterpret_cast<const uint8_t*>(row.extra.data());
    // `got` is checked only when a block is reported found.
    EXPECT_EQ(parse_ut_extra(bytes, row.extra.size(), got), row.found) << row.what;
    if (!row.found) continue;
    EXPECT_EQ(got.has_write, row.want.has_write) << row.what;
    EXPECT_EQ(got.has_access, row.want.has_access) << row.what;
    EXPECT_EQ(got.has_create, row.want.has_create) << row.what;
    EXPECT_EQ(got.write, row.want.write) << row.what;
    EXPECT_EQ(got.access, row.want.access) << row.what;
    EXPECT_EQ(got.create, row.want.create) << row.what;
  }

  // Without "UT" the DOS time holds, read as local time with the zone's daylight saving.
  ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  tzset();
  std::tm summer{};
  summer.tm_year = 101, summer.tm_mon = 6, summer.tm_mday = 3, summer.tm_hour = 4, summer.tm_min = 5;
  // tm_isdst = -1 lets mktime decide from the zone's rules whether daylight saving applies.
  summer.tm_sec = 6, summer.tm_isdst = -1;
  const int64_t expected = int64_t(mktime(&summer));
  EXPECT_EQ(dos_local_seconds(2001, 6, 3, 4, 5, 6), expected);
  EXPECT_EQ(expected, 994133106 - 7200);  // 2001-07-03 04:05:06 CEST
  const std::string other = block(0x000a, std::string(8, 'x'));
  // With no "UT" block, both the write time and the access time take the DOS time.
  const file_times t = item_file_times(expected, reinterpret_cast<const uint8_t*>(other.data()), other.size());
  EXPECT_EQ(t.write, expected);
  EXPECT_EQ(t.access, expected);
  const std::string ut = block(0x5455, ut_data(1, {w}));
  // Flags 1 give only a write time, so the access time still falls back to the DOS time.
  const file_times u = item_file_times(expected, reinterpret_cast<const uint8_t*>(ut.data()), ut.size());
  EXPECT_EQ(u.write, int64_t(w));
  EXPECT_EQ(u.access, expected);
  // Unsets TZ and calls tzset again so later tests see the default zone.
  unsetenv("TZ");
  tzset();
}

// The package address is set only when [BC_CORE_VERSION] has a version that parses and is not the
// current 21, and also has a url. "-1" is offered, while "abc", a missing version or a missing url
// give "".
TEST(UpdatePage, OfferedVersionAndPackage) {
  library_folder folder("21");
  const struct {
    const char* page;
    const char* package;
  } rows[] = {
      {"[RULES]\ndelay_limit=1\n", ""},
      {"[BC_CORE_VERSION]\ncore_version=21\nurl=http://h/p.zip\n", ""},
      {"[BC_CORE_VERSION]\ncore_version=22\nurl=http://h/p.zip\n", "http://h/p.zip"},
      {"[BC_CORE_VERSION]\ncore_version=22\n", ""},
      {"[BC_CORE_VERSION]\ncore_version=-1\nurl=http://h/p.zip\n", "http://h/p.zip"},
      {"[BC_CORE_VERSION]\ncore_version=abc\nurl=http://h/p.zip\n", ""},
      {"[BC_CORE_VERSION]\nurl=http://h/p.zip\n", ""},
  };
  for (const auto& row : rows) {
    // An empty page address and no engine, so only take_page feeds it.
    C_auto_update update("", nullptr, folder.lib);
    EXPECT_EQ(update.current_version(), 21);
    update.take_page(row.page);
    EXPECT_EQ(update.package_address(), row.package) << row.page;
  }
  // No RULES session exists until a page that carries one has been taken.
  C_auto_update update("", nullptr, folder.lib);
  EXPECT_EQ(update.get_session("RULES"), nullptr);
  update.take_page("[RULES]\ndelay_last=600\n");
  ASSERT_NE(update.get_session("RULES"), nullptr);
  EXPECT_EQ(update.get_session("RULES")->get_int("delay_last", 0), 600);
}

TEST(UpdatePage, AddressFromTheSetting) {
  {
    ScopedEnv host("ORVO_LIVE_UPDATE_HOST", nullptr);
    EXPECT_EQ(update_page_address(), "");
  }
  {
    ScopedEnv host("ORVO_LIVE_UPDATE_HOST", "");
    EXPECT_EQ(update_page_address(), "");
  }
  ScopedEnv host("ORVO_LIVE_UPDATE_HOST", "127.0.0.1:8080");
  EXPECT_EQ(update_page_address(), "http://127.0.0.1:8080/bc_core_update.htm?");
}

// --- installation ------------------------------------------------------------------------------

const char kNew22[] = R"({"items":[{"name":"new_version.dll","version":"22"}]})";

// A package comes from zip_bytes when `description` is non-empty, and otherwise from `raw`.
// `prepare` changes the folder first, and `env` can replace calls such as rename.
struct install_case {
  const char* what;
  std::string description;  // zip_maker's description; "" for `raw`
  std::string expected;
  std::function<void(library_folder&)> prepare;
  std::string raw;
  install_env env;
};

// Nothing swapped: the library as it was.
void expect_untouched(const library_folder& f, const char* what) {
  // Compares against old_bytes, which a row's `prepare` may itself have replaced.
  EXPECT_EQ(read_file(f.lib), f.old_bytes) << what;
}

TEST(UpdateInstall, Outcomes) {
  // `expected` is install_package's result, where "" means installed. No row here is installed, so
  // the library is checked as untouched after each one.
  const std::vector<install_case> rows = {
      {"not newer: 21", R"({"items":[{"name":"new_version.dll","version":"21"}]})", "not newer", {}, "", {}},
      {"not newer: 20", R"({"items":[{"name":"new_version.dll","version":"20"}]})", "not newer", {}, "", {}},
      {"unreadable library version", kNew22, "version",
       [](library_folder& f) { write_file(f.lib, f.old_bytes = "no record here"); }, "", {}},
      {"zip path taken by a folder", kNew22, "write",
       [](library_folder& f) { ::mkdir(f.path("version_0022.zip").c_str(), 0755); }, "", {}},
      {"not a zip", "", "unzip", {}, "PK\x03\x04 but nothing more", {}},
      {"no new_version.dll", R"({"items":[{"name":"data/readme.txt","text":"hi"}]})", "version", {}, "", {}},
      // minizip cannot open an archive that is nothing but its end record.
      {"no items", R"({"items":[]})", "unzip", {}, "", {}},
      {"10,000 empty items", R"({"items":[],"empty_items":10000})", "version", {}, "", {}},
      {"truncated zip", std::string(R"({"truncate":120,"items":[{"name":"new_version.dll","version":"22"},)") +
                            R"({"name":"pad","text":")" + std::string(200, 'p') + R"("}]})",
       "unzip", {}, "", {}},
      {"wrong item CRC", R"({"items":[{"name":"new_version.dll","version":"22","bad_crc":true}]})", "unzip", {},
       "", {}},
      {"encrypted item", R"({"items":[{"name":"new_version.dll","version":"22","encrypted":true}]})", "unzip",
       {}, "", {}},
      {"an item naming the library",
       R"({"items":[{"name":"new_version.dll","version":"22"},{"name":"liblivepeer.so","text":"evil"}]})",
       "unzip", {}, "", {}},
      {"an item naming the package",
       R"({"items":[{"name":"new_version.dll","version":"22"},{"name":"version_0022.zip","text":"evil"}]})",
       "unzip", {}, "", {}},
      {"a refused name", R"({"items":[{"name":"new_version.dll","version":"22"},{"name":"../up","text":"x"}]})",
       "unzip", {}, "", {}},
      {"rename fails", kNew22, "swap", {}, "", install_env{[](const char*, const char*) { return -1; }}},
  };
  temp_folder work;
  for (const install_case& row : rows) {
    library_folder f("21");
    if (row.prepare) row.prepare(f);
    install_job job;
    job.library_path = f.lib;
    job.offered_version = 22;
    // `raw` is used only when `description` is empty.
    job.package = row.description.empty() ? row.raw : zip_bytes(work, row.description);
    ASSERT_FALSE(job.package.empty()) << row.what;
    EXPECT_EQ(install_package(job, row.env), row.expected) << row.what;
    expect_untouched(f, row.what);
    // A new file that was read is deleted whether it was swapped in or not.
    if (row.expected == "not newer" || row.expected == "swap") {
      EXPECT_FALSE(exists(f.path("new_version.dll"))) << row.what;
    }
    // A failure before the swap must leave no backup of the old library.
    if (row.expected != "swap") {
      EXPECT_FALSE(exists(f.path("liblivepeer.so.21"))) << row.what;
    }
    // The "../up" item must not have escaped the folder.
    EXPECT_FALSE(exists(f.dir.path() + "/../up")) << row.what;
  }
}

TEST(UpdateInstall, SwapKeepsTheOldLibrary) {
  temp_folder work;
  // In the stale pass an earlier backup already exists, and the swap must overwrite it with the
  // current library.
  for (bool stale : {false, true}) {
    library_folder f("21");
    if (stale) write_file(f.path("liblivepeer.so.21"), "stale");
    install_job job;
    job.library_path = f.lib;
    job.offered_version = 22;
    job.package = zip_bytes(work, R"({"items":[{"name":"new_version.dll","version":"22"},)"
                                  R"({"name":"C:\\data\\sub\\readme.txt","text":"hello"},)"
                                  R"({"name":"/abs.txt","text":"inside"}]})");
    EXPECT_EQ(install_package(job), "");
    EXPECT_EQ(read_file(f.lib), version_file("22"));
    EXPECT_EQ(read_file(f.path("liblivepeer.so.21")), f.old_bytes);
    EXPECT_FALSE(exists(f.path("new_version.dll")));
    EXPECT_FALSE(exists(f.path("version_0022.zip")));
    EXPECT_EQ(read_file(f.path("data/sub/readme.txt")), "hello");
    EXPECT_EQ(read_file(f.path("abs.txt")), "inside");
  }
}

TEST(UpdateInstall, ItemsStayInTheFolderAndKeepTheirAttributes) {
  temp_folder outside;
  const std::string folder = outside.path() + "/lib";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // A link in the folder that points out of it is replaced, not written through.
  ASSERT_EQ(::symlink((outside.path() + "/target").c_str(), (folder + "/link").c_str()), 0);
  const std::string zip = outside.path() + "/pkg.zip";
  // A directory item, a read-only item, an item over an existing link, and an item with a "UT"
  // write time.
  ASSERT_TRUE(make_zip(zip, R"({"items":[{"name":"d/","dir":true},{"name":"d/ro.txt","text":"r","readonly":true},)"
                            R"({"name":"link","text":"replaced"},)"
                            R"({"name":"t.txt","text":"t","ut":{"flags":1,"times":[981173106]}}]})"));
  std::string error;
  ASSERT_TRUE(unzip_all(zip, folder, {}, &error)) << error;
  // A successful unzip deletes the package.
  EXPECT_FALSE(exists(zip));
  EXPECT_FALSE(exists(outside.path() + "/target"));
  EXPECT_EQ(read_file(folder + "/link"), "replaced");
  struct stat st;
  ASSERT_EQ(::lstat((folder + "/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::lstat((folder + "/d/ro.txt").c_str(), &st), 0);
  // The read-only item ends as 0444, and the other file ends as 0644 with its "UT" time as mtime.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  ASSERT_EQ(::lstat((folder + "/t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtime, 981173106);

  // One refused name stops the package before anything is written.
  ASSERT_TRUE(make_zip(zip, R"({"items":[{"name":"first.txt","text":"1"},{"name":"a/../../x","text":"2"}]})"));
  EXPECT_FALSE(unzip_all(zip, folder, {}, &error));
  EXPECT_FALSE(exists(folder + "/first.txt"));
  EXPECT_TRUE(exists(zip));
}

// A refused package leaves the folder as it found it, also when the refusal comes in the middle
// of an item: the files and folders it made are gone, the files it replaced are back. Also where
// the file system has no RENAME_NOREPLACE, and a replaced file is moved aside by a hard link.
TEST(UpdateInstall, ARefusedPackageLeavesTheFolderAsItWas) {
  // keep.txt appears twice, and the later "newer" must win. "link" replaces a symlink with a
  // regular file.
  const std::string written =
      R"({"name":"new_version.dll","version":"22"},{"name":"keep.txt","text":"new"},)"
      R"({"name":"keep.txt","text":"newer"},{"name":"data/new.txt","text":"n"},)"
      R"({"name":"fresh/sub/a.txt","text":"a"},{"name":"fresh/empty/","dir":true},)"
      R"({"name":"link","text":"no longer a link"})";
  // Each row adds one refused item after `written`, with the unpacked-size cap and the exact error
  // expected.
  const struct {
    const char* what;
    std::string last;  // the item that is refused
    uint64_t cap;
    const char* error;
  } rows[] = {
      {"over the unpacked-size cap", R"({"name":"fresh/big","zeros":200000,"deflate":true})", 100000,
       "cannot unpack fresh/big"},
      {"wrong CRC", R"({"name":"fresh/bad","text":"bad","bad_crc":true})", kMaxUnpackedBytes,
       "cannot unpack fresh/bad"},
      {"encrypted", R"({"name":"data/enc","text":"x","encrypted":true})", kMaxUnpackedBytes,
       "cannot open item data/enc"},
      {"naming the library", R"({"name":"liblivepeer.so","text":"evil"})", kMaxUnpackedBytes,
       "item replaces a kept file: liblivepeer.so"},
      {"replacing a folder", R"({"name":"data","text":"x"})", kMaxUnpackedBytes, "cannot replace data"},
  };
  auto prepare = [](library_folder& f) {
    write_file(f.path("keep.txt"), "old");
    ::mkdir(f.path("data").c_str(), 0755);
    write_file(f.path("data/old.txt"), "o");
    ASSERT_EQ(::symlink("/nonexistent/target", f.path("link").c_str()), 0);
  };
  // The first pass uses renameat2 as it is. In the second, renameat2 fails with EINVAL, which
  // forces the fallback.
  for (const int renameat2_error : {0, EINVAL}) {
    SCOPED_TRACE(renameat2_error ? "renameat2 gives EINVAL" : "renameat2");
    ScopedFlaglessRename flagless(renameat2_error);
    for (const auto& row : rows) {
      library_folder f("21");
      prepare(f);
      const std::string zip = f.path("version_0022.zip");
      ASSERT_TRUE(make_zip(zip, R"({"items":[)" + written + "," + row.last + "]}")) << row.what;
      // Snapshot of paths and contents, compared after the refusal.
      const auto before = folder_tree(f.dir.path());
      std::string error;
      // f.lib is passed as a kept file, so an item with its name is refused.
      EXPECT_FALSE(unzip_all(zip, f.dir.path(), {f.lib}, &error, row.cap)) << row.what;
      EXPECT_EQ(error, row.error) << row.what;
      EXPECT_EQ(folder_tree(f.dir.path()), before) << row.what;
    }

    // Through: the replaced files are gone for good, nothing is left aside.
    library_folder f("21");
    prepare(f);
    const std::string zip = f.path("version_0022.zip");
    ASSERT_TRUE(make_zip(zip, R"({"items":[)" + written + "]}"));
    std::string error;
    ASSERT_TRUE(unzip_all(zip, f.dir.path(), {f.lib}, &error)) << error;
    // folder_tree maps each relative path to its contents, or to "<folder>" for a directory.
    const std::map<std::string, std::string> want = {
        {"liblivepeer.so", f.old_bytes},   {"new_version.dll", version_file("22")},
        {"keep.txt", "newer"},             {"data", "<folder>"},
        {"data/old.txt", "o"},             {"data/new.txt", "n"},
        {"fresh", "<folder>"},             {"fresh/sub", "<folder>"},
        {"fresh/sub/a.txt", "a"},          {"fresh/empty", "<folder>"},
        {"link", "no longer a link"},
    };
    EXPECT_EQ(folder_tree(f.dir.path()), want);
    // Without the flag the replaced files went aside through the fallback.
    EXPECT_EQ(ScopedFlaglessRename::calls() > 0, renameat2_error != 0);
  }
}

// --- publisher check ------------------------------------------------------------------------------

TEST(UpdateSignature, OnlyAValidSignatureInstalls) {
  signing_key signer;
  update_key key;
  // Loads the public half of the same key that signs the package.
  ASSERT_TRUE(load_update_key(signer.public_pem, key));
  temp_folder work;
  const std::string package = zip_bytes(work, kNew22);
  ASSERT_FALSE(package.empty());
  const std::string good = signer.sign_bytes(package);
  // The rows below treat good + "x" as 65 bytes, so a good signature here is 64 bytes.
  ASSERT_EQ(good.size(), kUpdateSignatureSize);
  std::string flipped_package = package, flipped_signature = good;
  // Flips the lowest bit of the package's middle byte, and of the signature's byte 10.
  flipped_package[package.size() / 2] ^= 1;
  flipped_signature[10] ^= 1;
  const struct {
    const char* what;
    std::string package;
    std::string signature;
    std::string expected;
  } rows[] = {
      {"good", package, good, ""},
      {"flipped package byte", flipped_package, good, "signature"},
      {"flipped signature byte", package, flipped_signature, "signature"},
      {"63 bytes", package, good.substr(0, 63), "signature"},
      {"65 bytes", package, good + "x", "signature"},
      {"none", package, "", "signature"},
  };
  for (const auto& row : rows) {
    library_folder f("21");
    install_job job;
    job.library_path = f.lib;
    job.offered_version = 22;
    job.package = row.package;
    job.key = key;
    job.signature = row.signature;
    EXPECT_EQ(install_package(job), row.expected) << row.what;
    // A refused signature must leave neither the package zip nor new_version.dll in the folder.
    if (row.expected.empty()) continue;
    expect_untouched(f, row.what);
    EXPECT_FALSE(exists(f.path("version_0022.zip"))) << row.what;
    EXPECT_FALSE(exists(f.path("new_version.dll"))) << row.what;
  }

  // Keys that cannot be used.
  signing_key other("ec");
  update_key unused;
  EXPECT_FALSE(load_update_key(other.public_pem, unused));
  EXPECT_FALSE(load_update_key(signer.private_pem + ".missing", unused));
  write_file(work.path() + "/junk.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  EXPECT_FALSE(load_update_key(work.path() + "/junk.pem", unused));
}

}  // namespace
}  // namespace livepeer
