// Golden files of the export tests under tests/fixtures/golden: compared
// as they stand, written anew with KESTRUNE_REGENERATE_GOLDEN=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/plex_fakes.h"

namespace vornix::test {

inline void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = fixture_dir() + "/golden/" + name;
  if (std::getenv("KESTRUNE_REGENERATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path << " (KESTRUNE_REGENERATE_GOLDEN=1 writes it)";
  std::ostringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), text) << "golden file " << name << " differs";
}

}  // namespace vornix::test
