/*
 * Gives tests one recording fake in place of all outside services, direct access to the test
 * database, and decoders for what the fake received. SetUp starts the data bed first and then
 * moves every service's base address to the fake; TearDown moves them to a closed port before the
 * data bed goes down. Settings go through the shared CONFIG, while rows and exec each open their
 * own connection to the database file.
 */
#include "hosting_test_bed.h"

#include <openssl/evp.h>

#include "fakes/offline_services.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/service_urls.h"

namespace vornix::test {

namespace {

// Registered while statics are initialised, before any test runs. gtest takes ownership of the
// environment, so it is not deleted here.
[[maybe_unused]] const auto* const kOffline = ::testing::AddGlobalTestEnvironment(new OfflineServices);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%2F" this gives 2 * 16 + 15 = 47, the slash; the loop's own step then passes the last
      // digit. A "%" without two hex digits after it is kept as it is.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

void HostingTestBed::SetUp() {
  DataTestBed::SetUp();
  for (Service service : service_urls::all()) service_urls::set_base(service, fake.url());
  set("PMS_UUID", kUuid);
}

void HostingTestBed::TearDown() {
  point_services_at_closed_port();
  DataTestBed::TearDown();
}

void HostingTestBed::set(const std::string& key, const Json& value) {
  CONFIG->set_setting(key, value);
  ASSERT_TRUE(CONFIG->write());
}

void HostingTestBed::use_cloudinary(const std::string& cloud, const std::string& key, const std::string& secret) {
  set("CLOUDINARY_CLOUD_NAME", cloud);
  set("CLOUDINARY_API_KEY", key);
  set("CLOUDINARY_API_SECRET", secret);
}

Json HostingTestBed::rows(const std::string& table) {
  MonitorDatabase db(db_path);
  return db.select("SELECT * FROM " + table + " ORDER BY id");
}

void HostingTestBed::exec(const std::string& sql, const Json& args) {
  MonitorDatabase db(db_path);
  db.action(sql, args);
}

Fields form_fields(const std::string& body) {
  Fields out;
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // For the last pair amp is npos and substr takes the rest. Splitting comes before decoding, so
    // an escaped "%26" stays inside its value.
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(form_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string field(const Fields& fields, const std::string& name) {
  // When a name occurs more than once, the first value is returned.
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

Fields part_fields(const RecordedRequest& request) {
  Fields out;
  for (const auto& part : request.parts) out.emplace_back(part.name, part.content);
  return out;
}

std::string sha1_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char hex[] = "0123456789abcdef";
    // The high half of the byte comes first, so 0x0a gives "0a" and leading zeros are kept.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace vornix::test
