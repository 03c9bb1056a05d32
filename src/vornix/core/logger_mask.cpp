#include "vornix/core/logger_mask.h"

#include <fmt/format.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "vornix/core/helpers.h"
#include "vornix/core/shared_slot.h"

namespace vornix {

namespace {

// Many patterns searched in one pass. Every pattern of 4 bytes or more is
// filed under its first 4 bytes; a small bit table of those keys lets the
// scan pass over almost every position of a line with one look-up, so
// thousands of user names cost little more than a few. The filters then only
// replace the few patterns that were actually found.
class PatternSet {
 public:
  PatternSet() = default;

  explicit PatternSet(const std::vector<std::string>& patterns) : patterns_(patterns) {
    std::size_t long_count = 0;
    for (const auto& p : patterns_) long_count += p.size() >= kKey ? 1 : 0;
    // About 16 bits per key keeps false hits near 6 %.
    int bits = 12;
    while ((std::size_t{1} << bits) < long_count * 16 && bits < 24) ++bits;
    shift_ = 32 - bits;
    filter_.assign((std::size_t{1} << bits) / 64, 0);
    for (std::size_t id = 0; id < patterns_.size(); ++id) {
      const std::string& p = patterns_[id];
      if (p.empty()) continue;
      if (p.size() < kKey) {
        short_.push_back(static_cast<std::int32_t>(id));
        continue;
      }
      const std::uint32_t key = load_key(p.data());
      keys_.emplace_back(key, static_cast<std::int32_t>(id));
      const std::uint32_t h = slot(key);
      filter_[h / 64] |= std::uint64_t{1} << (h % 64);
    }
    std::sort(keys_.begin(), keys_.end());
  }

  bool empty() const { return keys_.empty() && short_.empty(); }

  // Ids of the patterns that occur in `text`, ascending, each once.
  void find(std::string_view text, std::vector<std::int32_t>& ids) const {
    ids.clear();
    if (empty()) return;
    if (!keys_.empty() && text.size() >= kKey) {
      const char* data = text.data();
      const std::size_t last = text.size() - kKey;
      for (std::size_t i = 0; i <= last; ++i) {
        const std::uint32_t key = load_key(data + i);
        const std::uint32_t h = slot(key);
        if (!(filter_[h / 64] & (std::uint64_t{1} << (h % 64)))) continue;
        auto it = std::lower_bound(keys_.begin(), keys_.end(), std::pair<std::uint32_t, std::int32_t>(key, -1));
        for (; it != keys_.end() && it->first == key; ++it) {
          const std::string& p = patterns_[it->second];
          if (p.size() <= text.size() - i && std::memcmp(data + i, p.data(), p.size()) == 0) ids.push_back(it->second);
        }
      }
    }
    for (std::int32_t id : short_)
      if (text.find(patterns_[id]) != std::string_view::npos) ids.push_back(id);
    if (ids.size() > 1) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
  }

 private:
  static constexpr std::size_t kKey = 4;

  static std::uint32_t load_key(const char* p) {
    std::uint32_t key;
    std::memcpy(&key, p, sizeof key);
    return key;
  }
  std::uint32_t slot(std::uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }

  std::vector<std::string> patterns_;
  std::vector<std::pair<std::uint32_t, std::int32_t>> keys_;  // sorted
  std::vector<std::int32_t> short_;
  std::vector<std::uint64_t> filter_;
  int shift_ = 20;
};

// Text with every character case-folded, and for each folded byte the offset
// of its character in the original (one more entry: the original's size).
struct Folded {
  std::string text;
  std::vector<std::uint32_t> origin;
};

void fold_into(std::string_view s, std::string& out, std::vector<std::uint32_t>* origin) {
  if (!origin) {
    // Most lines are plain ASCII: one pass without per-character appends.
    unsigned char high = 0;
    for (char c : s) high |= static_cast<unsigned char>(c);
    if (high < 0x80) {
      out.resize(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        out[i] = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
      }
      return;
    }
  }
  out.clear();
  out.reserve(s.size());
  if (origin) {
    origin->clear();
    origin->reserve(s.size() + 1);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    if (bytes[i] < 0x80) {
      unsigned char c = bytes[i++];
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      if (origin) origin->push_back(static_cast<std::uint32_t>(start));
      continue;
    }
    UChar32 cp = 0;
    U8_NEXT(bytes, i, length, cp);
    if (cp < 0) {
      // Not UTF-8: the bytes stand for themselves.
      for (std::int32_t k = start; k < i; ++k) {
        out.push_back(static_cast<char>(bytes[k]));
        if (origin) origin->push_back(static_cast<std::uint32_t>(start));
      }
      continue;
    }
    UChar32 folded = u_foldCase(cp, U_FOLD_CASE_DEFAULT);
    std::uint8_t buf[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, folded);
    for (std::int32_t k = 0; k < n; ++k) {
      out.push_back(static_cast<char>(buf[k]));
      if (origin) origin->push_back(static_cast<std::uint32_t>(start));
    }
  }
  if (origin) origin->push_back(static_cast<std::uint32_t>(s.size()));
}

std::string fold(std::string_view s) {
  std::string out;
  fold_into(s, out, nullptr);
  return out;
}

// Characters (code points; a stray byte counts as one) of `s`.
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 cp = 0;
    U8_NEXT(bytes, i, length, cp);
    if (cp < 0) i = start + 1;
    out.push_back(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::size_t character_count(std::string_view s) { return characters(s).size(); }

// Replaces every occurrence of `from` (exact) with `to`, left to right.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  std::size_t hit = text.find(from);
  if (hit == std::string::npos) return;
  out.reserve(text.size());
  while (hit != std::string::npos) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
    hit = text.find(from, pos);
  }
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

// Replaces every occurrence of `folded_from` in the folded form of `text`
// (ignoring case) with `to`.
void replace_all_ignoring_case(std::string& text, std::string_view folded_from, std::string_view to, Folded& scratch) {
  if (folded_from.empty()) return;
  fold_into(text, scratch.text, &scratch.origin);
  std::size_t hit = scratch.text.find(folded_from);
  if (hit == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;  // in the original
  while (hit != std::string::npos) {
    std::size_t begin = scratch.origin[hit];
    std::size_t end = scratch.origin[hit + folded_from.size()];
    out.append(text, pos, begin - pos);
    out.append(to);
    pos = end;
    hit = scratch.text.find(folded_from, hit + folded_from.size());
  }
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c); }

// Reads four numbers 0..255 of one to three digits joined by `sep`, starting
// at `i`, which must not follow a digit. On success `end` is just past the
// last number, which no further digit follows.
bool read_quad(std::string_view s, std::size_t i, char sep, std::size_t& end, std::array<std::uint8_t, 4>& octets) {
  if (i > 0 && is_digit(s[i - 1])) return false;
  std::size_t j = i;
  for (int k = 0; k < 4; ++k) {
    std::size_t start = j;
    unsigned value = 0;
    while (j < s.size() && is_digit(s[j]) && j - start < 4) value = value * 10 + static_cast<unsigned>(s[j++] - '0');
    std::size_t digits = j - start;
    if (digits == 0 || digits > 3 || value > 255) return false;
    octets[k] = static_cast<std::uint8_t>(value);
    if (k < 3) {
      if (j >= s.size() || s[j] != sep) return false;
      ++j;
    }
  }
  end = j;
  return true;
}

// A release number followed by "-" and a build hash ("2.3.2.4-abc123f") is
// no address.
bool followed_by_build_hash(std::string_view s, std::size_t end) {
  if (end >= s.size() || s[end] != '-') return false;
  if (s.size() - end - 1 < 6) return false;
  for (std::size_t k = end + 1; k < end + 7; ++k)
    if (!is_lower_alnum(s[k])) return false;
  return true;
}

// Digit runs that could begin an address; the scan jumps from one to the next.
std::size_t next_run_start(std::string_view s, std::size_t from) {
  while (from < s.size() && !(is_digit(s[from]) && (from == 0 || !is_digit(s[from - 1])))) ++from;
  return from;
}

// Classified by value: "008.008.008.008" is 8.8.8.8. An address text never
// makes is_public_ip resolve or log.
bool is_public_quad(const std::array<std::uint8_t, 4>& o) {
  return helpers::is_public_ip(fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]));
}

void add_unique(std::vector<std::string>& found, std::string_view text) {
  for (const auto& f : found)
    if (f == text) return;
  found.emplace_back(text);
}

// Longest first, so that a text inside a longer one cannot break it up.
void replace_found(std::string& text, std::vector<std::string>& found, std::string_view mask_of_each) {
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& f : found) replace_all(text, f, mask_of_each);
}

bool is_email_local(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '+' || c == '-'; }
bool is_email_label(char c) { return is_alnum(c) || c == '-'; }
bool is_email_rest(char c) { return is_alnum(c) || c == '-' || c == '.'; }

bool is_token_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text as a reader of a URL or a JSON string would take it: "%XX" and
// the JSON escapes (\", \\, \/, \uXXXX) decoded, and for each decoded
// byte the offset where its source begins in `s` (one more entry: s.size()).
// False when there is nothing to decode.
bool decode_view(std::string_view s, std::string& out, std::vector<std::uint32_t>& origin) {
  out.clear();
  origin.clear();
  bool decoded = false;
  auto put = [&](char c, std::size_t from) {
    out.push_back(c);
    origin.push_back(static_cast<std::uint32_t>(from));
  };
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      put(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])), i);
      i += 3;
      decoded = true;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[i + 1];
      if (e == '"' || e == '\\' || e == '/') {
        put(e, i);
        i += 2;
        decoded = true;
        continue;
      }
      if (e == 'u' && i + 5 < s.size()) {
        int cp = 0;
        bool ok = true;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          const int h = hex_value(s[k]);
          ok = ok && h >= 0;
          cp = cp * 16 + (h < 0 ? 0 : h);
        }
        if (ok && (cp < 0xD800 || cp > 0xDFFF)) {
          std::uint8_t buf[4];
          std::int32_t n = 0;
          U8_APPEND_UNSAFE(buf, n, cp);
          for (std::int32_t k = 0; k < n; ++k) put(static_cast<char>(buf[k]), i);
          i += 6;
          decoded = true;
          continue;
        }
      }
    }
    put(c, i);
    ++i;
  }
  origin.push_back(static_cast<std::uint32_t>(s.size()));
  return decoded;
}

// Replaces the spans [begin, end) of `text` (sorted by begin, overlapping
// ones merged) with `mask`.
void replace_spans(std::string& text, std::vector<std::pair<std::size_t, std::size_t>>& spans, std::string_view mask) {
  if (spans.empty()) return;
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t k = 0; k < spans.size();) {
    std::size_t begin = spans[k].first, end = spans[k].second;
    for (++k; k < spans.size() && spans[k].first < end; ++k) end = std::max(end, spans[k].second);
    if (begin < pos) begin = pos;
    if (end <= begin) continue;
    out.append(text, pos, begin - pos);
    out.append(mask);
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

// Names of parameters and members whose value is a secret wherever it shows:
// "apikey=...", "X-Plex-Token%3D...", "\"server_token\": \"...\"". A name
// matches at the end of a longer one ("push_token", "HTTP_PASSWORD").
constexpr std::string_view kSecretNames[] = {"apikey", "api_key", "token", "password", "passwd", "secret"};

bool ends_secret_name(std::string_view s, std::size_t end) {
  for (std::string_view name : kSecretNames) {
    if (end < name.size()) continue;
    const std::size_t begin = end - name.size();
    // Inside a longer word it is another name, unless an encoded separator
    // ("%26", "%3F") stands before it.
    const bool encoded_before =
        begin >= 3 && s[begin - 3] == '%' && hex_value(s[begin - 2]) >= 0 && hex_value(s[begin - 1]) >= 0;
    if (begin > 0 && is_alnum(s[begin - 1]) && !encoded_before) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      char c = s[begin + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      same = c == name[k];
    }
    if (same) return true;
  }
  return false;
}

bool ends_query_value(char c) {
  return c == '&' || c == ' ' || c == '"' || c == '\'' || c == ',' || c == ';' || c == ')' || c == ']' || c == '}' ||
         c == '>' || c == '<' || static_cast<unsigned char>(c) < 0x20;
}

using helpers::upper_ascii;

struct Words {
  std::unordered_set<std::string> members;
  std::vector<std::string> longest_first;
  PatternSet patterns;  // over longest_first
};

struct Names {
  std::vector<std::string> names;   // longest first
  std::vector<std::string> folded;  // same order
  std::vector<std::string> masked;  // same order
  PatternSet patterns;              // over folded
};

}  // namespace

namespace logger_mask {

std::string mask_public_ipv4(std::string text) {
  std::vector<std::string> found;
  std::string_view s = text;
  for (std::size_t i = next_run_start(s, 0); i < s.size();) {
    std::size_t end = 0;
    std::array<std::uint8_t, 4> octets{};
    if (read_quad(s, i, '.', end, octets)) {
      if (!followed_by_build_hash(s, end) && is_public_quad(octets)) add_unique(found, s.substr(i, end - i));
      i = next_run_start(s, end);
    } else {
      i = next_run_start(s, i + 1);
    }
  }
  replace_found(text, found, IPV4_MASK);
  return text;
}

std::string mask_direct_connect_ipv4(std::string text) {
  std::vector<std::string> found;
  std::string_view s = text;
  for (std::size_t i = next_run_start(s, 0); i < s.size();) {
    std::size_t end = 0;
    std::array<std::uint8_t, 4> octets{};
    if (!read_quad(s, i, '-', end, octets)) {
      i = next_run_start(s, i + 1);
      continue;
    }
    // Directly followed by ".<label>.<domain>".
    std::size_t j = end;
    bool host = j < s.size() && s[j] == '.';
    if (host) {
      std::size_t label = ++j;
      while (j < s.size() && is_lower_alnum(s[j])) ++j;
      host = j > label && j < s.size() && s[j] == '.' &&
             s.substr(j + 1, DIRECT_CONNECT_DOMAIN.size()) == DIRECT_CONNECT_DOMAIN;
    }
    if (host && !followed_by_build_hash(s, end) && is_public_quad(octets)) add_unique(found, s.substr(i, end - i));
    i = next_run_start(s, end);
  }
  replace_found(text, found, DASHED_IPV4_MASK);
  return text;
}

std::string mask_emails(std::string text) {
  std::vector<std::pair<std::string, std::string>> found;  // address, masked form
  std::string_view s = text;
  std::size_t resume = 0;  // matches do not overlap
  for (std::size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1)) {
    if (at < resume) continue;
    std::size_t begin = at;
    while (begin > resume && is_email_local(s[begin - 1])) --begin;
    if (begin == at) continue;
    std::size_t j = at + 1;
    while (j < s.size() && is_email_label(s[j])) ++j;
    if (j == at + 1 || j >= s.size() || s[j] != '.') continue;
    std::size_t rest = ++j;
    while (j < s.size() && is_email_rest(s[j])) ++j;
    if (j == rest) continue;
    std::string_view local = s.substr(begin, at - begin);
    std::string address(s.substr(begin, j - begin));
    bool seen = false;
    for (const auto& f : found) seen = seen || f.first == address;
    if (!seen) {
      std::string masked(local.substr(0, 2));
      masked.append("********").push_back(local.back());
      masked.append("@********");
      found.emplace_back(std::move(address), std::move(masked));
    }
    resume = j;
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [address, masked] : found) replace_all(text, address, masked);
  return text;
}

std::string mask_tokens(std::string text) {
  static constexpr std::string_view kName = "x-plex-token";
  std::vector<std::string> found;
  std::string_view s = text;
  for (std::size_t i = 0; i + kName.size() < s.size(); ++i) {
    if ((s[i] != 'X' && s[i] != 'x') || !equals_ignoring_ascii_case(s.substr(i, kName.size()), kName)) continue;
    std::size_t j = i + kName.size();
    if (s[j] == '=') {
      ++j;
    } else if (equals_ignoring_ascii_case(s.substr(j, 3), "%3d")) {
      j += 3;
    } else {
      continue;
    }
    std::size_t begin = j;
    while (j < s.size() && is_token_char(s[j])) ++j;
    if (j > begin) add_unique(found, s.substr(begin, j - begin));
    i = j - 1;
  }
  replace_found(text, found, WORD_MASK);
  return text;
}

std::string mask_named_secrets(std::string text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::string_view s = text;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    std::size_t value = std::string_view::npos, value_end = std::string_view::npos;
    if (c == '=' || (c == '%' && i + 2 < s.size() && s[i + 1] == '3' && (s[i + 2] == 'D' || s[i + 2] == 'd'))) {
      // name=value, name%3Dvalue (a query inside a query)
      if (!ends_secret_name(s, i)) continue;
      value = i + (c == '=' ? 1 : 3);
      value_end = value;
      while (value_end < s.size() && !ends_query_value(s[value_end])) {
        if (s[value_end] == '%' && value_end + 2 < s.size() && s[value_end + 1] == '2' && s[value_end + 2] == '6')
          break;  // an encoded "&" ends it too
        ++value_end;
      }
    } else if (c == '"' && i > 0) {
      // "name": "value" (a JSON member)
      if (!ends_secret_name(s, i)) continue;
      std::size_t j = i + 1;
      while (j < s.size() && s[j] == ' ') ++j;
      if (j >= s.size() || s[j] != ':') continue;
      ++j;
      while (j < s.size() && s[j] == ' ') ++j;
      if (j >= s.size() || s[j] != '"') continue;
      value = j + 1;
      value_end = value;
      while (value_end < s.size() && s[value_end] != '"') value_end += s[value_end] == '\\' ? 2 : 1;
      value_end = std::min(value_end, s.size());
    } else {
      continue;
    }
    if (value_end > value) spans.emplace_back(value, value_end);
    i = value_end > i ? value_end - 1 : i;
  }
  replace_spans(text, spans, WORD_MASK);
  return text;
}

std::string masked_username(std::string_view name) {
  auto chars = characters(name);
  std::string out;
  for (std::size_t k = 0; k < 2 && k < chars.size(); ++k) out.append(chars[k]);
  out.append("********");
  if (!chars.empty()) out.append(chars.back());
  return out;
}

bool is_secret_setting(std::string_view key) {
  static constexpr std::string_view kExact[] = {"HOOK", "APIKEY", "KEY", "PASSWORD", "TOKEN"};
  static constexpr std::string_view kFragments[] = {"_APITOKEN", "_TOKEN",  "_KEY", "_SECRET",
                                                    "_PASSWORD", "_APIKEY", "_ID",  "_HOOK"};
  const std::string upper = upper_ascii(key);
  if (upper == "HTTPS_KEY") return false;  // a file path, not a secret
  for (auto e : kExact)
    if (upper == e) return true;
  for (auto f : kFragments)
    if (upper.find(f) != std::string::npos) return true;
  return false;
}

std::string secret_value(std::string_view value) {
  static constexpr std::string_view kBlanks = " \t\n\r\f\v";
  std::size_t b = value.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = value.find_last_not_of(kBlanks);
  std::string_view stripped = value.substr(b, e - b + 1);
  if (character_count(stripped) <= 5) return {};
  return std::string(stripped);
}

}  // namespace logger_mask

namespace {
// Bumped by every change of any mask (and by each new mask), so a thread's
// cached snapshots are known fresh with one plain load instead of a
// reference-count update on a shared cache line per line logged.
std::atomic<std::uint64_t> g_mask_generation{1};
// Set as this thread's working memory of mask() is destroyed. Plain data,
// so every destructor the thread runs after that can still read it.
thread_local bool t_work_gone = false;
}  // namespace

struct LogMask::Impl {
  std::mutex write_mu;  // serialises writers; readers only load snapshots
  std::size_t max_words = logger_mask::MAX_WORDS;
  SharedSlot<const Words> words{std::make_shared<const Words>()};
  SharedSlot<const Names> names{std::make_shared<const Names>()};

  struct Snapshot {
    const Impl* owner = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<const Words> words;
    std::shared_ptr<const Names> names;
  };

  // mask()'s working memory, one per thread: the snapshots and the buffers
  // that every line would otherwise allocate afresh.
  struct Work {
    Snapshot cached;
    std::vector<std::int32_t> ids;
    Folded scratch;
    Work() = default;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work() { t_work_gone = true; }
  };

  // The thread's snapshots of this mask in `cached`, reloaded after any change.
  const Snapshot& snapshot(Snapshot& cached) const {
    const std::uint64_t now = g_mask_generation.load(std::memory_order_acquire);
    if (cached.owner != this || cached.generation != now) {
      cached.owner = this;
      cached.generation = now;
      cached.words = words.load();
      cached.names = names.load();
    }
    return cached;
  }
  void changed() { g_mask_generation.fetch_add(1, std::memory_order_release); }
};

// A new mask may take the address of a dropped one: no thread may take the
// old one's snapshots for its own.
LogMask::LogMask(std::size_t max_words) : impl_(std::make_unique<Impl>()) {
  impl_->max_words = max_words;
  impl_->changed();
}
LogMask::~LogMask() = default;

std::size_t LogMask::add_words(const std::vector<std::string>& words) {
  std::lock_guard g(impl_->write_mu);
  std::shared_ptr<const Words> old = impl_->words.load();
  std::vector<std::string> fresh;
  std::size_t refused = 0;
  const std::size_t room = impl_->max_words > old->members.size() ? impl_->max_words - old->members.size() : 0;
  for (const auto& w : words)
    if (!w.empty() && !old->members.count(w) && std::find(fresh.begin(), fresh.end(), w) == fresh.end()) {
      if (fresh.size() < room)
        fresh.push_back(w);
      else
        ++refused;
    }
  if (fresh.empty()) return refused;
  auto next = std::make_shared<Words>();
  next->members = old->members;
  next->longest_first = old->longest_first;
  for (auto& w : fresh) {
    next->members.insert(w);
    next->longest_first.push_back(std::move(w));
  }
  // A word inside a longer one must not split the longer one.
  std::stable_sort(next->longest_first.begin(), next->longest_first.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  next->patterns = PatternSet(next->longest_first);
  impl_->words.store(std::move(next));
  impl_->changed();
  return refused;
}

std::size_t LogMask::word_count() const { return impl_->words.load()->members.size(); }

void LogMask::add_usernames(const std::vector<std::string>& names) {
  std::lock_guard g(impl_->write_mu);
  std::shared_ptr<const Names> old = impl_->names.load();
  std::vector<std::string> list = old->names;
  std::unordered_set<std::string> present(list.begin(), list.end());
  bool changed = false;
  for (const auto& name : names) {
    const std::string upper = upper_ascii(name);
    if (upper == "LOCAL" || upper == "GUEST") continue;
    if (character_count(name) <= 3 || present.count(name)) continue;
    present.insert(name);
    list.push_back(name);
    changed = true;
  }
  if (!changed) return;
  std::vector<std::pair<std::size_t, std::string>> by_length;
  by_length.reserve(list.size());
  for (auto& name : list) by_length.emplace_back(character_count(name), std::move(name));
  std::stable_sort(by_length.begin(), by_length.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  auto next = std::make_shared<Names>();
  next->names.reserve(by_length.size());
  for (auto& entry : by_length) next->names.push_back(std::move(entry.second));
  for (const auto& n : next->names) {
    next->folded.push_back(fold(n));
    next->masked.push_back(logger_mask::masked_username(n));
  }
  next->patterns = PatternSet(next->folded);
  impl_->names.store(std::move(next));
  impl_->changed();
}

std::vector<std::string> LogMask::usernames() const { return impl_->names.load()->names; }

std::string LogMask::mask(std::string line, Switches switches) const {
  // A line logged from a destructor that runs after the thread's working
  // memory is gone (at the thread's end, or at exit on the main thread) gets
  // memory of its own.
  std::optional<Impl::Work> spare;
  Impl::Work* work = nullptr;
  if (t_work_gone) {
    work = &spare.emplace();
  } else {
    thread_local Impl::Work kept;
    work = &kept;
  }
  std::vector<std::int32_t>& ids = work->ids;
  Folded& scratch = work->scratch;
  const Impl::Snapshot& snap = impl_->snapshot(work->cached);
  if (switches.secrets) {
    const Words* words = snap.words.get();
    words->patterns.find(line, ids);
    for (std::int32_t id : ids) replace_all(line, words->longest_first[id], logger_mask::WORD_MASK);
    // The same words written percent-encoded or with JSON escapes.
    if (!words->patterns.empty() && line.find_first_of("%\\") != std::string::npos &&
        decode_view(line, scratch.text, scratch.origin)) {
      words->patterns.find(scratch.text, ids);
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      for (std::int32_t id : ids) {
        const std::string& word = words->longest_first[id];
        for (auto hit = scratch.text.find(word); hit != std::string::npos; hit = scratch.text.find(word, hit + 1))
          spans.emplace_back(scratch.origin[hit], scratch.origin[hit + word.size()]);
      }
      replace_spans(line, spans, logger_mask::WORD_MASK);
    }
    line = logger_mask::mask_public_ipv4(std::move(line));
    line = logger_mask::mask_direct_connect_ipv4(std::move(line));
    line = logger_mask::mask_emails(std::move(line));
  }
  if (switches.usernames) {
    const Names* names = snap.names.get();
    if (!names->patterns.empty()) {
      fold_into(line, scratch.text, nullptr);
      names->patterns.find(scratch.text, ids);
      for (std::int32_t id : ids) replace_all_ignoring_case(line, names->folded[id], names->masked[id], scratch);
    }
  }
  if (switches.secrets) {
    line = logger_mask::mask_tokens(std::move(line));
    line = logger_mask::mask_named_secrets(std::move(line));
  }
  return line;
}

}  // namespace vornix
