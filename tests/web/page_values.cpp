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
  web::set_template_observer([this](const std::string& template_name, const Json& values) {
    std::lock_guard g(mu_);
    renders_.push_back({{"template", template_name}, {"values", values}});
  });
}

PageValues::~PageValues() {
  web::set_template_observer(nullptr);
  g_recording = false;
}

Json PageValues::renders() const {
  std::lock_guard g(mu_);
  return renders_;
}

Json PageValues::last() const {
  std::lock_guard g(mu_);
  return renders_.empty() ? Json() : renders_.back();
}

void PageValues::clear() {
  std::lock_guard g(mu_);
  renders_ = Json::array();
}

void expect_page_golden(const std::string& route, const std::string& case_name, const Json& recorded,
                        const Placeholders& placeholders) {
  const std::string file = "golden.page." + route + "." + case_name + ".json";
  std::string text = recorded.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  for (const auto& [value, placeholder] : placeholders) {
    if (value.empty()) continue;
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + placeholder.size()))
      text.replace(at, value.size(), placeholder);
  }
  if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
    write_file((std::filesystem::path(fixture_dir()) / "golden" / file).string(), text);
    return;
  }
  EXPECT_EQ(text, fixture(file)) << file << " (KESTRUNE_UPDATE_GOLDEN=1 writes it anew)";
}

}  // namespace vornix::test
