/*
 * Tests DynamicLibrary against the system zlib: opening a library, looking up entry points,
 * closing it, and how a missing file is reported.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstring>

using platform::DynamicLibrary;

TEST(DynamicLibrary, OpensAndLooksUpAnEntryPoint) {
  DynamicLibrary lib;
  ASSERT_TRUE(lib.Open("libz.so.1")) << lib.Error();
  EXPECT_TRUE(lib.IsOpen());
  using VersionFn = const char* (*)();
  auto version = reinterpret_cast<VersionFn>(lib.Symbol("zlibVersion"));
  ASSERT_NE(version, nullptr);
  // zlib's version string begins with '1'. Calling the looked-up function shows the pointer is
  // usable.
  EXPECT_EQ(version()[0], '1');
  EXPECT_EQ(lib.Symbol("kx_no_such_entry_point"), nullptr);
  lib.Close();
  EXPECT_FALSE(lib.IsOpen());
  // After Close, lookups return null instead of touching the released library.
  EXPECT_EQ(lib.Symbol("zlibVersion"), nullptr);
}

TEST(DynamicLibrary, MissingFileFailsWithAnErrorText) {
  DynamicLibrary lib;
  EXPECT_FALSE(lib.Open("/nonexistent/libkx-missing.so.1"));
  EXPECT_FALSE(lib.IsOpen());
  EXPECT_NE(lib.Error().find("libkx-missing.so.1"), std::string::npos) << lib.Error();
  EXPECT_EQ(lib.Symbol("zlibVersion"), nullptr);
}
