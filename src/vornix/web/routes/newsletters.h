// The newsletter and companion-device routes: the administrator's tables,
// dialogs and actions, the previews, and the public newsletter page through
// which recipients open a saved newsletter (open, behind the newsletter
// password, or behind a web login, by NEWSLETTER_AUTH 0, 1 or 2).
//
// Thread safety: every handler may run on many web workers at once; the
// count of wrong newsletter passwords is kept under one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/web/webserve.h"

namespace vornix::web::routes {

// Wrong newsletter passwords one client address may send within the window
// before it is answered 429 until the window ends.
inline constexpr int kNewsletterKeyGuesses = 10;
inline constexpr std::chrono::seconds kNewsletterKeyWindow{600};
// Addresses the count keeps at most; the oldest window goes first.
inline constexpr std::size_t kNewsletterKeyAddresses = 4096;

// Forgets every counted guess (tests).
void reset_newsletter_key_guesses();

// The Location of the NEWSLETTER_AUTH 2 redirect: `http_root` ("/" or
// "/<root>/"), "newsletter_auth" for the first segment, the further
// segments percent-encoded, and "?" + `query` when there is one. Nothing of
// the request's host reaches it.
std::string newsletter_auth_location(const std::string& http_root, const std::vector<std::string>& segments,
                                     const std::string& query);

// The same with `route` for the first segment: the address the newsletter
// login page's form sends the password back to.
std::string newsletter_location(const std::string& http_root, std::string_view route,
                                const std::vector<std::string>& segments, const std::string& query);

std::vector<Route> newsletter_routes();

}  // namespace vornix::web::routes
