// What the page and fragment routes hand to serve_template, for tests: a
// recorder of every render while it lives, and golden files of those values
// per route and case, tests/fixtures/golden/golden.page.<route>.<case>.json.
//
// Run the tests with KESTRUNE_UPDATE_GOLDEN=1 to write the golden files anew
// from what the code hands over, then read the difference before committing.
//
// Thread safety: one recorder at a time; renders on other threads (the
// dispatcher's workers) are recorded too.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vornix/core/json.h"

namespace vornix::test {

class PageValues {
 public:
  // Starts recording (web::set_template_observer); a second recorder while
  // one lives fails the test.
  PageValues();
  // Stops recording.
  ~PageValues();
  PageValues(const PageValues&) = delete;
  PageValues& operator=(const PageValues&) = delete;

  // Every render since the start or the last clear, in order: each a map of
  // `template` (the file name) and `values` (the page's own values, without
  // the five that every page receives).
  Json renders() const;
  // The last render, or null when nothing was rendered.
  Json last() const;
  void clear();

 private:
  mutable std::mutex mu_;
  Json renders_ = Json::array();
};

// Compares `recorded` (a render of PageValues, or null for none) with the
// golden file of `route` and `case_name`; with KESTRUNE_UPDATE_GOLDEN set,
// writes the file instead. Each text of `placeholders` that changes from run
// to run (a fake's address with its port) stands in the file as its
// placeholder ("{pms_url}").
using Placeholders = std::vector<std::pair<std::string, std::string>>;
void expect_page_golden(const std::string& route, const std::string& case_name, const Json& recorded,
                        const Placeholders& placeholders = {});

}  // namespace vornix::test
