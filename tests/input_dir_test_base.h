// A test fixture in a fresh temporary directory holding one input.

#ifndef ZEMRA_TESTS_INPUT_DIR_TEST_BASE_H_
#define ZEMRA_TESTS_INPUT_DIR_TEST_BASE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zemra {

// A test in a fresh directory under the system's temporary one, holding the input "in"
// ("a\n"); the directory goes with all it holds when the test ends.
class InputDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zemra-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    input_ = (dir_ / "in").string();
    std::ofstream(input_) << "a\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::filesystem::path dir_;
  std::string input_;
};

}  // namespace zemra

#endif  // ZEMRA_TESTS_INPUT_DIR_TEST_BASE_H_
