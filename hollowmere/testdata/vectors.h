/*
 * Loads JSON fixtures from the directory the build names in HOLLOWMERE_TEST_VECTORS_DIR.
 */
#pragma once
// Reads the protocol's test vector files at test time.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

namespace hollowmere::testing {

// EXPECT_TRUE records an unopenable file without returning, so the parse of the empty text then
// throws.
inline boost::json::value LoadVector(const std::string& name) {
  std::string path = HOLLOWMERE_TEST_VECTORS_DIR;
  path += "/";
  path += name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ss.str());
}

inline std::string Str(const boost::json::value& v) { return std::string(v.as_string()); }

}  // namespace hollowmere::testing
