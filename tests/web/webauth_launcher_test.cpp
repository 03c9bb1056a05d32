// The built program with a web password: pages lead to the login, a sign-in
// sets the login cookie, and logout ends it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>

#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "web/web_fixture.h"

using namespace std::chrono_literals;
using vornix::test::ChildProcess;
using vornix::test::read_file;
using vornix::test::wait_for_text;

namespace {

// The line break in the search keeps "api_key" from matching the end of a longer key, but also
// means that a key on the very first line is not found. The 4 is that break plus " = ": with the
// match at 0, the value of api_key starts at 11. A last line without a break is read to its end.
std::string value_of(const std::string& ini, const std::string& key) {
  const auto at = ini.find("\n" + key + " = ");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 4;
  return ini.substr(start, ini.find('\n', start) - start);
}

class WebLoginLauncherTest : public vornix::test::TempDirTest {};

TEST_F(WebLoginLauncherTest, SignInLogsTheBrowserInAndLogoutEndsIt) {
  // Chosen up front because the child is told its port through the environment.
  const int port = vornix::test::free_loopback_port();
  const std::string out = tmp.file("out.txt"), err = tmp.file("err.txt");
  ChildProcess child(KESTRUNE_BIN, {"--datadir", tmp.file("data"), "--nolaunch"}, out, err,
                     {{"KESTRUNE_HTTP_HOST", "127.0.0.1"},
                      {"KESTRUNE_HTTP_PORT", std::to_string(port)},
                      {"KESTRUNE_HTTP_USERNAME", "boss"},
                      {"KESTRUNE_HTTP_PASSWORD", vornix::test::quick_hash("s3cret")}});
  ASSERT_TRUE(wait_for_text(out, "Kestrune is ready!", 30s)) << read_file(out) << read_file(err);
  // Read only after the ready message, when the program has written its config with the key.
  const std::string api_key = value_of(read_file(tmp.file("data/config.ini")), "api_key");
  ASSERT_EQ(api_key.size(), 32u);

  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/random_tolvane_quotes");
  ASSERT_TRUE(page);
  // httplib does not follow redirects by default, so each hop can be checked by itself.
  EXPECT_EQ(page->status, 303);
  EXPECT_EQ(page->get_header_value("Location"), "/auth/logout?redirect_uri=random_tolvane_quotes");
  auto logout = client.Get("/auth/logout?redirect_uri=random_tolvane_quotes");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->get_header_value("Location"), "/auth/login?redirect_uri=random_tolvane_quotes");

  auto signin = client.Post("/auth/signin", {{"X-Api-Key", api_key}},
                            httplib::Params{{"username", "boss"}, {"password", "s3cret"}});
  ASSERT_TRUE(signin);
  ASSERT_EQ(signin->status, 200) << signin->body;
  const std::string set_cookie = signin->get_header_value("Set-Cookie");
  ASSERT_TRUE(set_cookie.starts_with("kestrune_token_")) << set_cookie;
  // Keeps only name=value; what follows the first ";" are attributes for the browser, which are
  // not sent back. The client stores no cookies, so requests are signed in only where login is
  // passed.
  const httplib::Headers login = {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};

  auto quote = client.Get("/random_tolvane_quotes", login);
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->status, 200);
  EXPECT_FALSE(quote->body.empty());
  // Sent without the cookie: a script gets a plain 401, where a page request is redirected.
  auto xhr = client.Get("/random_tolvane_quotes", {{"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_TRUE(xhr);
  EXPECT_EQ(xhr->status, 401);

  ASSERT_EQ(client.Get("/auth/logout", login)->status, 303);
  // Sends the old cookie on purpose, as a browser told to drop it would not. The redirect shows
  // that logout ended the login on the server too.
  auto after = client.Get("/random_tolvane_quotes", login);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 303) << "the old cookie is refused";
  // No token in clear in the database.
  EXPECT_EQ(read_file(tmp.file("data/kestrune.db")).find(set_cookie.substr(set_cookie.find('=') + 1, 40)),
            std::string::npos);

  child.send(SIGTERM);
  // SIGTERM has to lead to an orderly exit with code 0, not to death by the signal.
  EXPECT_EQ(child.wait_exit(10s), 0);
}

}  // namespace
