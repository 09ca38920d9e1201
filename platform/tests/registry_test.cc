/*
 * Tests the file-backed registry. Each hive is a text file in the TempRegistry folder, holding
 * keys and typed values (sz, expand_sz, dword, multi_sz). Values are written with set_value and
 * read back with get_value. The tests also check the exact file text, key paths that differ in
 * case and separators, and deleting keys and values. Further tests cover concurrent writers in
 * forked processes, damaged files, %NAME% expansion and how the registry folder is chosen.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_registry.h"

namespace {

using namespace platform::reg;

// Binary mode, so the hive text is compared byte for byte with no line-ending changes.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Only the field the type uses is compared; the other fields of a Value are ignored.
void expect_same(const Value& want, const Value& got, const std::string& what) {
  EXPECT_EQ(want.type, got.type) << what;
  switch (want.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: EXPECT_EQ(want.text, got.text) << what; break;
    case REG_DWORD: EXPECT_EQ(want.dword, got.dword) << what; break;
    case REG_MULTI_SZ: EXPECT_EQ(want.multi, got.multi) << what; break;
  }
}

TEST(Registry, RoundTripsEveryType) {
  TempRegistry tr;
  // The key name holds a tab, a space, a backslash before "x" and high bytes, to exercise escaping
  // in the hive file.
  const std::string key = "Software\\Orvo\\Odd\tKey \\x\\\xE7\x9B\xB4";
  const struct {
    std::string name;
    Value value;
  } cases[] = {
      {"plain", Value::sz("hello")},
      {"empty", Value::sz("")},
      {"utf8", Value::sz("\xE5\xA5\xA5\xE6\xB2\x83\xE7\x9B\xB4\xE6\x92\xAD \xC3\xBC \xE2\x82\xAC")},
      {"controls", Value::sz("tab\tnl\ncr\r\\back\\x41 \x01\x7f trailing ")},
      {"expand", Value::expand_sz("%SystemRoot%\\System32\\svchost.exe -k orvo_p2p_bc")},
      {"dword0", Value::dw(0)},
      {"dwordmax", Value::dw(0xFFFFFFFFu)},
      {"multi", Value::multi_sz({"a", "", "b", ""})},
      {"multi_one_empty", Value::multi_sz({""})},
      {"multi_none", Value::multi_sz({})},
      {"multi_odd", Value::multi_sz({"\xE7\x9B\xB4\xE6\x92\xAD", "x\ty", "\\", "\n"})},
      {"", Value::sz("the default value")},
      {"name\twith\\odd=chars \xE7\x9B\xB4", Value::dw(7)},
  };
  // All values are written before any is read, so each read sees the file after every write.
  for (const auto& c : cases) {
    std::string err;
    ASSERT_TRUE(set_value(HKEY_LOCAL_MACHINE, key, c.name, c.value, &err)) << c.name << ": " << err;
  }
  for (const auto& c : cases) {
    Value got;
    std::string err;
    ASSERT_TRUE(get_value(HKEY_LOCAL_MACHINE, key, c.name, got, &err)) << c.name << ": " << err;
    expect_same(c.value, got, c.name);
  }
  // One value name per case, including the empty default-value name.
  EXPECT_EQ(value_names(HKEY_LOCAL_MACHINE, key).size(), std::size(cases));

  // Overwriting changes the type too.
  ASSERT_TRUE(set_value(HKEY_LOCAL_MACHINE, key, "plain", Value::dw(3)));
  Value got;
  ASSERT_TRUE(get_value(HKEY_LOCAL_MACHINE, key, "plain", got));
  expect_same(Value::dw(3), got, "overwritten");

  // Hives are apart.
  EXPECT_FALSE(get_value(HKEY_CURRENT_USER, key, "dword0", got));
}

TEST(Registry, FileFormatIsTheDocumentedOne) {
  TempRegistry tr;
  ASSERT_TRUE(set_value(HKEY_LOCAL_MACHINE, "A\\B", "m", Value::multi_sz({"x", "", "y\tz"})));
  ASSERT_TRUE(set_value(HKEY_LOCAL_MACHINE, "A\\B", "d", Value::dw(4294967295u)));
  ASSERT_TRUE(set_value(HKEY_LOCAL_MACHINE, "A\\B", "e", Value::expand_sz("%X%\\y")));
  ASSERT_TRUE(set_value(HKEY_CURRENT_USER, "K", "s", Value::sz("a\nb")));
  // Worked layout: a header line; a K line for the root "" and for every parent of A\\B, with
  // backslashes doubled. V lines are tab-separated as name, type and value, sorted as d, e, m
  // although written m, d, e. multi_sz gives its count, then the items, with a tab inside an item
  // written as \\t.
  EXPECT_EQ(read_text(tr.dir() + "/HKLM.hive"),
            "orvo-registry-hive 1\n"
            "K\t\n"
            "K\tA\n"
            "K\tA\\\\B\n"
            "V\td\tdword\t4294967295\n"
            "V\te\texpand_sz\t%X%\\\\y\n"
            "V\tm\tmulti_sz\t3\tx\t\ty\\tz\n");
  // A newline inside an sz value is stored as the two characters \\n, keeping the record on one
  // line.
  EXPECT_EQ(read_text(tr.dir() + "/HKCU.hive"), "orvo-registry-hive 1\nK\t\nK\tK\nV\ts\tsz\ta\\nb\n");
}

TEST(Registry, KeyPathsIgnoreCaseAndSeparators) {
  TempRegistry tr;
  ASSERT_TRUE(set_value(HKEY_LOCAL_MACHINE, "Software\\Orvo\\Live", "Uid", Value::sz("1")));
  // Case, forward slashes, and leading, trailing or doubled separators all reach the same key.
  for (const char* spelling : {"Software\\Orvo\\Live", "SOFTWARE\\ORVO\\LIVE", "software\\orvo\\live\\",
                               "Software/Orvo/Live/", "\\Software\\\\Orvo\\Live\\\\"}) {
    Value v;
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, spelling)) << spelling;
    EXPECT_TRUE(get_value(HKEY_LOCAL_MACHINE, spelling, "uid", v)) << spelling;
    EXPECT_TRUE(get_value(HKEY_LOCAL_MACHINE, spelling, "UID", v)) << spelling;
  }
  // A later spelling reaches the same key and value; the first spelling is kept.
  ASSERT_TRUE(set_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\orvo\\LIVE\\", "UID", Value::sz("2")));
  // Set through another spelling, the key and value keep the names they were first created with.
  EXPECT_EQ(subkey_names(HKEY_LOCAL_MACHINE, "software"), std::vector<std::string>{"Orvo"});
  EXPECT_EQ(subkey_names(HKEY_LOCAL_MACHINE, "software\\orvo"), std::vector<std::string>{"Live"});
  EXPECT_EQ(value_names(HKEY_LOCAL_MACHINE, "Software\\Orvo\\Live"), std::vector<std::string>{"Uid"});
  Value v;
  ASSERT_TRUE(get_value(HKEY_LOCAL_MACHINE, "Software\\Orvo\\Live", "Uid", v));
  EXPECT_EQ(v.text, "2");
  // A prefix of a key name does not match it.
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "Software\\Orvo\\Liv"));
}

TEST(Registry, KeysAndValuesAreCreatedAndDeleted) {
  TempRegistry tr;
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "Empty"));
  // create_key also creates the missing parent "Empty".
  ASSERT_TRUE(create_key(HKEY_LOCAL_MACHINE, "Empty\\Child"));
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, "empty\\child"));
  ASSERT_TRUE(set_value(HKEY_LOCAL_MACHINE, "Tree\\A\\B", "v", Value::dw(1)));
  ASSERT_TRUE(set_value(HKEY_LOCAL_MACHINE, "Tree\\A", "w", Value::dw(2)));
  ASSERT_TRUE(set_value(HKEY_LOCAL_MACHINE, "Tree", "keep", Value::dw(3)));

  std::string err;
  EXPECT_FALSE(delete_value(HKEY_LOCAL_MACHINE, "Tree\\A", "nope", &err));
  // The error text names the value that was not found.
  EXPECT_NE(err.find("nope"), std::string::npos);
  EXPECT_TRUE(delete_value(HKEY_LOCAL_MACHINE, "Tree\\A", "W"));
  EXPECT_TRUE(value_names(HKEY_LOCAL_MACHINE, "Tree\\A").empty());

  // delete_key removes the whole subtree below "A", but the parent "Tree" and its values stay.
  EXPECT_TRUE(delete_key(HKEY_LOCAL_MACHINE, "tree\\a\\"));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "Tree\\A\\B"));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "Tree\\A"));
  Value v;
  EXPECT_TRUE(get_value(HKEY_LOCAL_MACHINE, "Tree", "keep", v));
  EXPECT_FALSE(delete_key(HKEY_LOCAL_MACHINE, "Tree\\A"));
  // The root path cannot be deleted.
  EXPECT_FALSE(delete_key(HKEY_LOCAL_MACHINE, "\\", &err));
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, "Tree"));
}

TEST(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  TempRegistry tr;
  // Each child writes 40 values into the shared key and 40 into its own, so the shared key should
  // end with 80.
  constexpr int kWrites = 40;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      bool ok = true;
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
        ok &= set_value(HKEY_LOCAL_MACHINE, "Shared\\Key", name, Value::dw(uint32_t(i)));
        ok &= set_value(HKEY_LOCAL_MACHINE, "Own" + std::to_string(c), name, Value::sz(name));
      }
      _exit(ok ? 0 : 1);
    }
  }
  // Polling with WNOHANG lets a hung writer be killed after 60 seconds instead of blocking the
  // suite.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t child : children) {
    int status = 0;
    pid_t r;
    while ((r = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (r == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "a writer did not finish in time";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  // If one process overwrote the other's update, some of the 80 names would be missing here.
  EXPECT_EQ(value_names(HKEY_LOCAL_MACHINE, "Shared\\Key").size(), size_t(2 * kWrites));
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(value_names(HKEY_LOCAL_MACHINE, "Own" + std::to_string(c)).size(), size_t(kWrites));
    for (int i = 0; i < kWrites; ++i) {
      Value v;
      std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
      ASSERT_TRUE(get_value(HKEY_LOCAL_MACHINE, "Shared\\Key", name, v)) << name;
      EXPECT_EQ(v.dword, uint32_t(i));
    }
  }
}

TEST(Registry, DamagedHiveGivesAClearErrorAndIsNotOverwritten) {
  const std::string h = "orvo-registry-hive 1\n";
  const struct {
    std::string text;
    const char* where;  // expected in the error text
  } cases[] = {
      {"", "line 1"},
      {"garbage\n", "line 1"},
      {std::string("\x00\xff\x10\x80zz\n", 7), "line 1"},
      {h + "K\tA\nV\tx\tqword\t1\n", "line 3"},
      {h + "K\tA\nV\tx\tdword\t4294967296\n", "line 3"},
      {h + "K\tA\nV\tx\tdword\t12a\n", "line 3"},
      {h + "K\tA\nV\tx\tdword\t\n", "line 3"},
      {h + "K\tA\nV\tx\tmulti_sz\t3\ta\tb\n", "line 3"},
      {h + "K\tA\nV\tx\tmulti_sz\t99999999999\n", "line 3"},
      {h + "K\tA\nV\tx\tsz\tbad\\q\n", "line 3"},
      {h + "K\tA\nV\tx\tsz\tab\\x4\n", "line 3"},
      {h + "K\tA\nV\tx\tsz\tends in \\\n", "line 3"},
      {h + "K\tA\nV\tx\tsz\n", "line 3"},
      {h + "K\tA\nV\tx\tsz\tno newline", "line 3"},
      {h + "X\tfoo\n", "line 2"},
      {h + "K\ta\tb\n", "line 2"},
      {h + "\n", "line 2"},
  };
  // Each case gets its own TempRegistry, so one damaged file cannot affect the next case.
  for (const auto& c : cases) {
    TempRegistry tr;
    const std::string path = tr.dir() + "/HKLM.hive";
    write_text(path, c.text);
    std::string err;
    Value v;
    EXPECT_FALSE(get_value(HKEY_LOCAL_MACHINE, "A", "x", v, &err));
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_NE(err.find(c.where), std::string::npos) << err;
    err.clear();
    EXPECT_FALSE(set_value(HKEY_LOCAL_MACHINE, "A", "y", Value::dw(1), &err));
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    // A damaged hive reads as empty: the key does not exist and has no values.
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "A"));
    EXPECT_TRUE(value_names(HKEY_LOCAL_MACHINE, "A").empty());
    // The refused set_value left the damaged file exactly as it was.
    EXPECT_EQ(read_text(path), c.text) << "a damaged hive was replaced";
    // The other hives are not touched by it.
    EXPECT_TRUE(set_value(HKEY_CURRENT_USER, "A", "y", Value::dw(1)));
  }
}

TEST(Registry, ExpandsEnvironmentReferences) {
  setenv("ORVO_TEST_A", "aa", 1);
  unsetenv("ORVO_TEST_UNSET");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"%ORVO_TEST_A%\\x", "aa\\x"},
      {"a%ORVO_TEST_A%b%ORVO_TEST_A%", "aaabaa"},
      {"%ORVO_TEST_UNSET%\\x", "%ORVO_TEST_UNSET%\\x"},
      {"%ORVO_TEST_UNSET%%ORVO_TEST_A%", "%ORVO_TEST_UNSET%aa"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"", ""},
      {"/plain/path/libX.so", "/plain/path/libX.so"},
  };
  // Only set variables are replaced; unset references and lone percent signs stay as written. In
  // "%ORVO_TEST_UNSET%%ORVO_TEST_A%" the kept reference does not consume the next one, so that one
  // still expands to "aa".
  for (const auto& c : cases) EXPECT_EQ(expand_environment_strings(c.in), c.out) << c.in;
  unsetenv("ORVO_TEST_A");
}

TEST(Registry, FolderComesFromTheEnvironment) {
  setenv("ORVO_REGISTRY_DIR", "/some/where/", 1);
  // The trailing slash is dropped from ORVO_REGISTRY_DIR.
  EXPECT_EQ(registry_dir(), "/some/where");
  unsetenv("ORVO_REGISTRY_DIR");
  const char* home = getenv("HOME");
  std::string saved = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  // Without ORVO_REGISTRY_DIR the folder is HOME plus "/.local/share/orvo/registry".
  EXPECT_EQ(registry_dir(), "/home/someone/.local/share/orvo/registry");
  if (home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
