// Password hashes of the web login: PBKDF2-HMAC-SHA256 texts of the form
// "PBKDF2$sha256$600000$<salt>$<hash>", where the salt is the Base64 text of
// 16 random bytes (its characters are the PBKDF2 salt) and the hash the
// Base64 text of the 24-byte derived key. Also the plain digest that login
// tokens are stored as, and the comparison of secrets.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vornix::hashing {

inline constexpr int HASH_ITERATIONS = 600000;

// A new hash text of `password` (UTF-8 bytes) with a fresh salt. Throws only
// when the system has no random source.
std::string make_hash(std::string_view password);

// True when `password` gives `stored`. A stored text that is not a
// well-formed hash matches no password. Compares in constant time.
bool check_hash(std::string_view password, std::string_view stored);

// The SHA-256 of `text` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// True when `text` is 64 lower-case hexadecimal digits (a stored digest).
bool is_sha256_hex(std::string_view text);

// True when the two texts are equal, in time that depends on their lengths
// only (for tokens, keys and names a client may guess at).
bool equals(std::string_view a, std::string_view b);

}  // namespace vornix::hashing
