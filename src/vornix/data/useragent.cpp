/*
 * Names the system and the browser in a user-agent text by two independent searches through
 * constant tables.
 */
#include "vornix/data/useragent.h"

namespace vornix::useragent {

namespace {

struct Token {
  std::string_view token;
  std::string_view name;
};

constexpr Token kSystems[] = {
    {"Windows Phone", "Windows Phone"},
    {"Windows", "Windows"},
    {"iPhone", "iOS"},
    {"iPad", "iOS"},
    {"iPod", "iOS"},
    {"CrOS", "Chrome OS"},
    {"Android", "Android"},
    {"Macintosh", "macOS"},
    {"Mac OS X", "macOS"},
    {"PlayStation", "PlayStation"},
    {"Xbox", "Xbox"},
    {"Tizen", "Tizen"},
    {"webOS", "webOS"},
    {"Web0S", "webOS"},
    {"FreeBSD", "FreeBSD"},
    {"Linux", "Linux"},
    {"X11", "Linux"},
};

// The closing slash or space is part of a token and keeps near names apart: "Edg/" does not match
// inside "Edge/", so both are listed.
constexpr Token kBrowsers[] = {
    {"Edg/", "Edge"},
    {"EdgA/", "Edge"},
    {"EdgiOS/", "Edge"},
    {"Edge/", "Edge"},
    {"OPR/", "Opera"},
    {"OPT/", "Opera"},
    {"Opera", "Opera"},
    {"Vivaldi/", "Vivaldi"},
    {"YaBrowser/", "Yandex Browser"},
    {"SamsungBrowser/", "Samsung Internet"},
    {"FxiOS/", "Firefox"},
    {"Firefox/", "Firefox"},
    {"CriOS/", "Chrome"},
    {"Chromium/", "Chromium"},
    {"Chrome/", "Chrome"},
    {"MSIE ", "Internet Explorer"},
    {"Trident/", "Internet Explorer"},
    {"Safari/", "Safari"},
    {"curl/", "curl"},
};

template <std::size_t N>
std::string first_match(std::string_view text, const Token (&table)[N]) {
  // Table order decides, not the position in the text: "Chrome/1 Safari/1 Edg/1" gives Edge,
  // because "Edg/" is tried first. The search is case-sensitive.
  for (const auto& t : table)
    if (text.find(t.token) != std::string_view::npos) return std::string(t.name);
  return "Other";
}

}  // namespace

Parsed parse(std::string_view user_agent) {
  return {first_match(user_agent, kSystems), first_match(user_agent, kBrowsers)};
}

}  // namespace vornix::useragent
