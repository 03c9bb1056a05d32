#include "vornix/core/hashing.h"

#include <gtest/gtest.h>

#include <regex>

namespace hashing = vornix::hashing;

TEST(HashingTest, MakeHashFormatAndCheck) {
  std::string a = hashing::make_hash("pässwörd");
  std::string b = hashing::make_hash("pässwörd");
  const std::regex shape(R"(PBKDF2\$sha256\$600000\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{32})");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);  // a fresh salt each time
  // Each check costs a full-strength derivation: one right and one wrong
  // password are enough here, the rest of the checking is covered below on
  // cheap stored hashes.
  EXPECT_TRUE(hashing::check_hash("pässwörd", a));
  EXPECT_FALSE(hashing::check_hash("passwörd", b));
}

TEST(HashingTest, CheckHashAgainstPublishedVector) {
  // PBKDF2-HMAC-SHA256("passwd", "salt", 1): first 24 bytes of the RFC 7914 test vector.
  const std::string stored = "PBKDF2$sha256$1$salt$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl";
  EXPECT_TRUE(hashing::check_hash("passwd", stored));
  EXPECT_FALSE(hashing::check_hash("passwe", stored));
  EXPECT_FALSE(hashing::check_hash("", stored));
}

TEST(HashingTest, MalformedStoredHashMatchesNothing) {
  const char* cases[] = {
      "",
      "plain-password",
      "PBKDF2$sha256$1$salt",                                         // four fields
      "PBKDF2$sha256$1$salt$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl$extra",  // six fields
      "BCRYPT$sha256$1$salt$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl",
      "PBKDF2$nosuchmd$1$salt$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl",
      "PBKDF2$sha256$0$salt$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl",
      "PBKDF2$sha256$-5$salt$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl",
      "PBKDF2$sha256$x1$salt$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl",
      "PBKDF2$sha256$99999999999$salt$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl",
      "PBKDF2$sha256$1$salt$not base64!",
      "PBKDF2$sha256$1$salt$",
  };
  for (const char* stored : cases) EXPECT_FALSE(hashing::check_hash("passwd", stored)) << stored;
}
