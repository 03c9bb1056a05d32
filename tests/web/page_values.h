// What the page and fragment routes hand to serve_template, for tests: a
// recorder of every render while it lives, and golden files of those values
// per route and case, tests/fixtures/golden/golden.page.<route>.<case>.json
// (and of JSON answers, golden.answer.<route>.<case>.json).
//
// Run the tests with KESTRUNE_UPDATE_GOLDEN=1 to write the golden files anew
// from what the code hands over, then read the difference before committing.
//
// Thread safety: one recorder at a time; renders on other threads (the
// dispatcher's workers) are recorded too.
#pragma once

#include <memory>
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
  // Shared with the observer: a render that started on another thread may
  // still report after this recorder is gone.
  struct State {
    std::mutex mu;
    Json renders = Json::array();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Compares `recorded` (a render of PageValues, or null for none) with the
// golden file of `route` and `case_name`; with KESTRUNE_UPDATE_GOLDEN set,
// writes the file instead. Each text of `placeholders` that changes from run
// to run (a fake's address with its port) stands in the file as its
// placeholder ("{pms_url}").
using Placeholders = std::vector<std::pair<std::string, std::string>>;
void expect_page_golden(const std::string& route, const std::string& case_name, const Json& recorded,
                        const Placeholders& placeholders = {});

// The same for the JSON answer of a route:
// tests/fixtures/golden/golden.answer.<route>.<case>.json.
void expect_answer_golden(const std::string& route, const std::string& case_name, const Json& answer,
                          const Placeholders& placeholders = {});

}  // namespace vornix::test
