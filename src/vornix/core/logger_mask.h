// Masking of log lines: registered secret words, public IPv4 addresses (also
// dash-written inside direct-connection host names), e-mail addresses, user
// names and media server tokens. The logger runs every line through one
// LogMask before any output sees it.
//
// A filter never logs, never resolves a name and never fails a line: what it
// cannot read it leaves as it is.
//
// Thread safety: every member of LogMask may be called from any thread at
// once. The word set and the name list are immutable snapshots replaced as a
// whole, so a line is always masked against one complete set and list.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

namespace logger_mask {
// Most words a mask holds: words registered at run time from outside (device
// ids, tokens) must not grow it without end; far above the settings, agents
// and devices of any installation.
inline constexpr std::size_t MAX_WORDS = 4096;
}  // namespace logger_mask

class LogMask {
 public:
  // Which filters run. `secrets` covers words, addresses, e-mail addresses
  // and tokens; `usernames` the user names.
  struct Switches {
    bool secrets = true;
    bool usernames = true;
  };

  // A mask of at most `max_words` words.
  explicit LogMask(std::size_t max_words = logger_mask::MAX_WORDS);
  ~LogMask();
  LogMask(const LogMask&) = delete;
  LogMask& operator=(const LogMask&) = delete;

  // Adds secret words (each occurrence becomes 16 asterisks). Empty words are
  // ignored; words are never removed. Answers how many new words found no
  // room (the set holds at most its bound).
  std::size_t add_words(const std::vector<std::string>& words);
  std::size_t word_count() const;

  // Appends the names that are longer than 3 characters, are not "local" or
  // "guest" in any case and are not in the list yet (exact comparison), then
  // orders the list longest first, equal lengths in the order of adding.
  void add_usernames(const std::vector<std::string>& names);
  std::vector<std::string> usernames() const;

  // The line with every switched-on filter applied, in the order: words (as
  // written, then percent-encoded or JSON-escaped), public IPv4, dash-written
  // IPv4, e-mail addresses, user names, tokens, named secret values.
  std::string mask(std::string line, Switches switches) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace logger_mask {

// The media server vendor's domain of direct-connection host names
// ("1-2-3-4.<hash>.plex.direct").
inline constexpr std::string_view DIRECT_CONNECT_DOMAIN = "plex.direct";

inline constexpr std::string_view WORD_MASK = "****************";
inline constexpr std::string_view IPV4_MASK = "***.***.***.***";
inline constexpr std::string_view DASHED_IPV4_MASK = "***-***-***-***";

// The single filters, each answering its input with what it finds masked.
std::string mask_public_ipv4(std::string text);
std::string mask_direct_connect_ipv4(std::string text);
std::string mask_emails(std::string text);
std::string mask_tokens(std::string text);
// The values of secret parameters and members, where they stand:
// "apikey=v", "token%3Dv", "...password=v", "\"server_token\": \"v\"" (the
// names apikey, api_key, token, password, passwd and secret, alone or ending
// a longer name, in any case).
std::string mask_named_secrets(std::string text);

// The masked form of a user name: its own first two characters, 8 asterisks
// and its own last character.
std::string masked_username(std::string_view name);

// True when a setting of this name holds a secret: its upper-case name is not
// "HTTPS_KEY" and either is "HOOK", "APIKEY", "KEY", "PASSWORD" or "TOKEN" or
// contains one of "_APITOKEN", "_TOKEN", "_KEY", "_SECRET", "_PASSWORD",
// "_APIKEY", "_ID", "_HOOK".
bool is_secret_setting(std::string_view key);

// `value` without surrounding blanks when it is long enough to be a mask word
// (more than 5 characters), else empty.
std::string secret_value(std::string_view value);

}  // namespace logger_mask
}  // namespace vornix
