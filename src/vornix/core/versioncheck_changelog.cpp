// CHANGELOG.md as HTML for the web interface.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/versioncheck.h"

namespace vornix::versioncheck {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace

// Builds the HTML in chunks, each ending at the blank line after a list, so that
// since_prev_release can reverse their order at the end. Failures come back as a heading to
// display, not as an exception.
std::string read_changelog(bool latest_only, bool since_prev_release) {
  const auto path = fs::path(PROG_DIR) / "CHANGELOG.md";
  std::error_code ec;
  if (!fs::exists(path, ec)) return "<h4>Missing changelog file</h4>";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logger::error("Kestrune Version Checker :: Unable to open changelog file. {}", std::strerror(errno));
    return "<h4>Unable to open changelog file</h4>";
  }

  static const std::regex header(R"(^(#+) (.*)$)");
  static const std::regex item(R"(^([ \t]*\*\s)(.*)$)");
  const std::string prev = PREV_RELEASE;
  const bool prev_is_beta = prev.ends_with("-beta");
  // Cuts the five characters of "-beta", so v1.2.0-beta gives v1.2.0.
  const std::string prev_final = prev_is_beta ? prev.substr(0, prev.size() - 5) : prev;

  std::vector<std::string> chunks{""};
  int depth = 0;
  bool latest_taken = false;
  bool final_seen = false;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    // The file is opened in binary mode, so CRLF endings keep their carriage return, which "." in
    // the patterns would not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_match(line, m, header)) {
      const auto text = m[2].str();
      // The title is skipped before the latest_only test, otherwise it would count as the latest
      // section.
      if (lower(text) == "changelog") continue;
      if (latest_taken) break;
      if (latest_only) latest_taken = true;
      if (since_prev_release) {
        if (prev_is_beta && !final_seen) {
          // The added space keeps v1.2.1 from matching v1.2.10, or v1.2.0 from matching
          // v1.2.0-beta. After a beta, the section of its final release is still included and the
          // next heading ends the loop.
          if (line.find(prev + " ") != std::string::npos) break;
          if (line.find(prev_final + " ") != std::string::npos) final_seen = true;
        } else {
          if (final_seen) break;
          if (line.find(prev + " ") != std::string::npos) break;
        }
      }
      const auto level = std::to_string(m[1].length());
      chunks.back() += "<h" + level + ">" + text + "</h" + level + ">";
    } else if (std::regex_match(line, m, item)) {
      // The marker and its following space count too: "* " gives depth 1 and "  * " depth 2. The
      // difference to the previous depth decides how many lists open or close.
      const int item_depth = static_cast<int>(m[1].length() / 2);
      if (item_depth > depth) {
        chunks.back() += repeat("<ul>", item_depth - depth);
      } else if (item_depth < depth) {
        chunks.back() += repeat("</ul>", depth - item_depth);
      }
      chunks.back() += "<li>" + m[2].str() + "</li>";
      depth = item_depth;
    } else if (line.find_first_not_of(" \t") == std::string::npos && depth > 0) {
      chunks.back() += repeat("</ul>", depth);
      chunks.emplace_back();
      depth = 0;
    }
  }
  // Reaching the end of the file also stops getline, so only bad() marks a real read error.
  if (in.bad()) {
    logger::error("Kestrune Version Checker :: Unable to open changelog file. {}", std::strerror(errno));
    return "<h4>Unable to open changelog file</h4>";
  }
  // A list that runs to the end of the file is closed too.
  if (depth > 0) chunks.back() += repeat("</ul>", depth);
  if (since_prev_release) std::reverse(chunks.begin(), chunks.end());
  std::string out;
  for (const auto& c : chunks) out += c;
  return out;
}

}  // namespace vornix::versioncheck
