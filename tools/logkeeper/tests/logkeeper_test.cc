#include <gtest/gtest.h>

#include "log_keeper.h"
#include "platform/library.h"

namespace {

// Loaded as the pace controller loads it: by its Windows name from the program folder.
TEST(LogKeeper, CreateStoresOneLivingObject) {
  void* lib = platform::load_library("LogKeeper.dll");
  ASSERT_NE(lib, nullptr);
  auto fn = reinterpret_cast<logkeeper_create_fn>(platform::get_proc(lib, "create"));
  ASSERT_NE(fn, nullptr);
  CLogOutputManager* a = nullptr;
  CLogOutputManager* b = nullptr;
  CLogOutputManager* r = fn(&a);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(r, a);
  fn(&b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fn(nullptr), a);
}

}  // namespace
