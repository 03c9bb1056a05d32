/*
 * Text and config helpers shared by the chat agents. Lengths are measured in UTF-8 code points by
 * skipping continuation bytes, so counting and cutting agree on what a character is. Switches are
 * read as integers through flag, which join_text also uses. The functions keep no state and can be
 * called in any order.
 */
#include <string>
#include <string_view>

#include "vornix/core/helpers.h"
#include "vornix/notify/agents/chat_agents.h"

namespace vornix::agents::chat {

namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx; the mask keeps those top two
// bits.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

}  // namespace

std::string join_text(const Json& config, const std::string& subject, const std::string& body,
                      std::string_view line_break) {
  if (flag(config, "incl_subject")) return subject + std::string(line_break) + body;
  return body;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if (!continuation(c)) ++n;
  return n;
}

// Cuts at the first byte of character limit + 1, so "abcd" with limit 3 gives "abc..." while "abc"
// stays whole. The dots come on top of the limit.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(static_cast<unsigned char>(text[i]))) continue;
    if (seen == limit) return std::string(text.substr(0, i)) + "...";
    ++seen;
  }
  return std::string(text);
}

bool is_hex_color(std::string_view color) {
  // Checking the size first also keeps color[0] valid for empty text.
  if (color.size() != 4 && color.size() != 7) return false;
  if (color[0] != '#') return false;
  for (char c : color.substr(1))
    if (!hex_digit(c)) return false;
  return true;
}

Json parameters_of(const Json& kwargs) {
  const Json& p = json::field(kwargs, "parameters");
  // Missing or non-object parameters become an empty object, so callers can look up keys without
  // checking.
  return p.is_object() ? p : Json::object();
}

bool flag(const Json& config, std::string_view key) { return helpers::cast_to_int(json::field(config, key)) != 0; }

Json with_provider_options(Json records) {
  for (Json& record : records) {
    const std::string name = json::str(record, "name");
    // The leading underscore requires a prefix: "discord_movie_provider" matches, a bare
    // "movie_provider" does not.
    if (ends_with(name, "_movie_provider"))
      record["select_options"] = PrettyMetadata::get_movie_providers();
    else if (ends_with(name, "_tv_provider"))
      record["select_options"] = PrettyMetadata::get_tv_providers();
    else if (ends_with(name, "_music_provider"))
      record["select_options"] = PrettyMetadata::get_music_providers();
  }
  return records;
}

}  // namespace vornix::agents::chat
