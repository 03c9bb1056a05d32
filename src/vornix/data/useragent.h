// A small reader of browser user-agent texts: the operating system and the
// browser of a login, for the login log. Each is the first entry of an
// ordered table of tokens that the text contains, so more specific tokens
// stand before the ones they include (Edge and Opera carry "Chrome/", Chrome
// carries "Safari/", Android carries "Linux", iOS carries "Mac OS X").
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace vornix::useragent {

struct Parsed {
  std::string os = "Other";
  std::string browser = "Other";
};

// The names read from `user_agent`; "Other" for a part no token matches.
Parsed parse(std::string_view user_agent);

}  // namespace vornix::useragent
