// The bed of the poster hosting and lookup tests: the data test bed with
// every outside service pointed at one recording fake, the settings those
// clients read, and readers of what the fake was sent.
#pragma once

#include <string>

#include "data/data_test_bed.h"
#include "fakes/http_fake.h"
#include "vornix/core/json.h"

namespace vornix::test {

class HostingTestBed : public DataTestBed {
 protected:
  static constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

  void SetUp() override;
  void TearDown() override;

  // Sets a configuration key (and saves, so that secrets are masked in logs).
  void set(const std::string& key, const Json& value);
  void use_cloudinary(const std::string& cloud = "cloudy", const std::string& key = "cloud-key-1234",
                      const std::string& secret = "cloud-secret-5678");
  // Every row of a table, in id order.
  Json rows(const std::string& table);
  // Runs one statement on the test database.
  void exec(const std::string& sql, const Json& args = nullptr);

  HttpFake fake;
};

// The fields of a form-encoded body, decoded.
Fields form_fields(const std::string& body);
// The value of a field of `fields`; "" when absent.
std::string field(const Fields& fields, const std::string& name);
// The named parts of a multipart body as fields.
Fields part_fields(const RecordedRequest& request);
// Lower-case hexadecimal SHA-1 of `text`.
std::string sha1_hex(const std::string& text);

}  // namespace vornix::test
