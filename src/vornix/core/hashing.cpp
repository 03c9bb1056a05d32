/*
 * Turns passwords into self-describing PBKDF2 texts, checks passwords against them, and compares
 * texts by their SHA-256 digests. make_hash writes the digest name, iteration count and salt
 * beside the key, so check_hash can repeat the derivation from the stored text alone and older
 * texts still match after HASH_ITERATIONS changes. Both go through derive, and the Base64 helpers
 * convert between key bytes and stored text. The functions keep no state of their own between
 * calls.
 */
#include "vornix/core/hashing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace vornix::hashing {

namespace {

// Bounds a stored iteration count so that a damaged or hostile value cannot
// tie up a login for minutes.
constexpr long kMaxIterations = 10'000'000;

std::string base64(const unsigned char* data, std::size_t n) {
  // Four characters per started group of three bytes: 16 bytes give 24 characters, 24 bytes give
  // 32. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool unbase64(std::string_view text, std::vector<unsigned char>& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
  out.assign(3 * text.size() / 4, 0);
  int len =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (len < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: 24 characters
  // ending in "==" decode to 18 bytes, of which 16 are data.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return true;
}

bool derive(std::string_view password, std::string_view salt, const EVP_MD* md, long iterations, unsigned char* out,
            std::size_t out_len) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           static_cast<int>(iterations), md, static_cast<int>(out_len), out) == 1;
}

}  // namespace

std::string make_hash(std::string_view password) {
  unsigned char salt_bytes[16];
  if (RAND_bytes(salt_bytes, sizeof salt_bytes) != 1) throw std::runtime_error("no random source for a password salt");
  std::string salt = base64(salt_bytes, sizeof salt_bytes);
  unsigned char key[24];
  if (!derive(password, salt, EVP_sha256(), HASH_ITERATIONS, key, sizeof key))
    throw std::runtime_error("PBKDF2 failed");
  return "PBKDF2$sha256$" + std::to_string(HASH_ITERATIONS) + "$" + salt + "$" + base64(key, sizeof key);
}

bool check_hash(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> fields;
  while (true) {
    std::size_t sep = stored.find('$');
    // Without a further separator, substr takes the whole remainder as the last field. Splitting
    // stops at a sixth field, which is enough to reject the text however long it is.
    fields.push_back(stored.substr(0, sep));
    if (sep == std::string_view::npos || fields.size() > 5) break;
    stored.remove_prefix(sep + 1);
  }
  if (fields.size() != 5 || fields[0] != "PBKDF2") return false;
  // The OpenSSL lookup needs a NUL-terminated name, which a view into the stored text is not.
  std::string md_name(fields[1]);
  const EVP_MD* md = EVP_get_digestbyname(md_name.c_str());
  if (!md) return false;
  long iterations = 0;
  auto [ptr, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), iterations);
  if (ec != std::errc() || ptr != fields[2].data() + fields[2].size() || iterations < 1 || iterations > kMaxIterations)
    return false;
  std::vector<unsigned char> expected;
  if (!unbase64(fields[4], expected) || expected.empty() || expected.size() > 1024) return false;
  // The stored key's length decides how many bytes are derived, so both buffers compare over equal
  // lengths. The salt field goes in as its Base64 characters, undecoded, just as make_hash used
  // it.
  std::vector<unsigned char> actual(expected.size());
  if (!derive(password, fields[3], md, iterations, actual.data(), actual.size())) return false;
  return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first, so 0x3f becomes "3f".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool equals(std::string_view a, std::string_view b) {
  // Both are hashed first, so the comparison runs over equal lengths and
  // says nothing about where two texts first differ.
  const std::string da = sha256_hex(a), db = sha256_hex(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace vornix::hashing
