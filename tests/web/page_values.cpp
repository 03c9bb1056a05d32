/*
 * Records template renders through web::set_template_observer and compares JSON with golden text
 * files. A test creates a PageValues, makes its request, reads renders() or last(), and passes the
 * result to expect_page_golden; expect_answer_golden takes a JSON answer and needs no recorder.
 * Both end in compare_with_golden, which swaps run-dependent texts for placeholders before it
 * compares or writes.
 */
#include "web/page_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "fakes/plex_fakes.h"
#include "support/temp_dir.h"
#include "vornix/web/webserve.h"

namespace vornix::test {

namespace {
std::atomic<bool> g_recording{false};
}  // namespace

PageValues::PageValues() {
  if (g_recording.exchange(true)) ADD_FAILURE() << "two PageValues at once";
  web::set_template_observer([state = state_](const std::string& template_name, const Json& values) {
    std::lock_guard g(state->mu);
    state->renders.push_back({{"template", template_name}, {"values", values}});
  });
}

PageValues::~PageValues() {
  // Removing the observer before freeing the flag keeps this call from wiping the observer of a
  // recorder that starts next.
  web::set_template_observer(nullptr);
  g_recording = false;
}

Json PageValues::renders() const {
  std::lock_guard g(state_->mu);
  return state_->renders;
}

Json PageValues::last() const {
  std::lock_guard g(state_->mu);
  return state_->renders.empty() ? Json() : state_->renders.back();
}

void PageValues::clear() {
  std::lock_guard g(state_->mu);
  state_->renders = Json::array();
}

namespace {

void compare_with_golden(const std::string& file, const Json& value, const Placeholders& placeholders) {
  // Bytes that are not valid UTF-8 become the replacement character; by default dump would throw
  // on them.
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  for (const auto& [found, placeholder] : placeholders) {
    if (found.empty()) continue;
    // The search resumes behind the inserted text: replacing "ab" with "{ab}" at 0 continues at 4,
    // where a restart at 0 would match inside the placeholder forever.
    for (auto at = text.find(found); at != std::string::npos; at = text.find(found, at + placeholder.size()))
      text.replace(at, found.size(), placeholder);
  }
  if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
    write_file((std::filesystem::path(fixture_dir()) / "golden" / file).string(), text);
    return;
  }
  EXPECT_EQ(text, fixture(file)) << file << " (KESTRUNE_UPDATE_GOLDEN=1 writes it anew)";
}

}  // namespace

void expect_page_golden(const std::string& route, const std::string& case_name, const Json& recorded,
                        const Placeholders& placeholders) {
  compare_with_golden("golden.page." + route + "." + case_name + ".json", recorded, placeholders);
}

void expect_answer_golden(const std::string& route, const std::string& case_name, const Json& answer,
                          const Placeholders& placeholders) {
  compare_with_golden("golden.answer." + route + "." + case_name + ".json", answer, placeholders);
}

}  // namespace vornix::test
