// Unpacking of update archives with every member checked first, and the
// signature check of an archive.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <deque>
#include <map>
#include <memory>
#include <system_error>

#include "vornix/core/versioncheck.h"

namespace vornix::versioncheck {

namespace fs = std::filesystem;

namespace {

// Resolution of a name may follow at most this many links.
constexpr int kMaxLinks = 40;

// Frees a read handle by its own call, so that every early return and throw in the passes below
// releases it.
struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadDeleter>;

// Enables every filter and format libarchive has, so compression and container are detected from
// the content. Returns a reader standing before its first header, or throws with the library's
// message.
Reader open_archive(const fs::path& path) {
  Reader a(archive_read_new());
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    throw ExtractError(std::string("Unable to read the archive: ") + (msg ? msg : "unknown error"));
  }
  return a;
}

// Drops empty components, so "a//b/" gives a and b, and a leading slash leaves no trace; callers
// that care about absolute paths must test for it beforehand.
std::deque<std::string> split(const std::string& text) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Links met so far: physical path below the folder -> link target.
using Links = std::map<std::string, std::string>;

// The physical components (below `root`) that `pending` leads to, links of
// the archive and of the disk followed (the last one only with
// `follow_last`); nothing when the way leaves the folder.
std::optional<std::vector<std::string>> resolve(const fs::path& root, std::deque<std::string> pending,
                                                const Links& links, bool follow_last) {
  // Invariant: done holds components whose links are already followed, so ".." can simply pop one.
  // With a/link pointing to "../c", the name a/link/b runs: done is a, link; link is popped and
  // "..", "c", "b" are pending; ".." pops a; the result is c/b.
  std::vector<std::string> done;
  int budget = kMaxLinks;
  while (!pending.empty()) {
    auto part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (done.empty()) return std::nullopt;
      done.pop_back();
      continue;
    }
    done.push_back(part);
    // Without follow_last the final component stays as a name, because a member creates that entry
    // itself instead of going through it.
    if (pending.empty() && !follow_last) break;
    const auto key = join(done);
    std::optional<std::string> target;
    // Links of the archive come first: during the checking pass they are not on disk yet, so only
    // this map knows them. The disk is asked for links left there earlier.
    if (auto it = links.find(key); it != links.end()) {
      target = it->second;
    } else {
      std::error_code ec;
      const auto on_disk = root / key;
      if (fs::is_symlink(on_disk, ec)) target = fs::read_symlink(on_disk, ec).string();
    }
    if (!target) continue;
    // The budget ends link cycles such as a to b to a; the 41st link is refused. An empty target
    // also covers a link that could not be read.
    if (--budget < 0 || target->empty()) return std::nullopt;
    done.pop_back();
    auto parts = split(*target);
    if (target->front() == '/') {
      // An absolute target is accepted only below root. With root /srv/x, /srv/x/bin becomes bin
      // and restarts from the root, while /etc becomes ../../etc and is refused.
      const auto rel = fs::path(*target).lexically_normal().lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") return std::nullopt;
      done.clear();
      parts = split(rel.generic_string());
    }
    // The target goes in front of what was still pending, so the rest of the name continues from
    // where the link leads.
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return done;
}

}  // namespace

void safe_extract(const fs::path& archive, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The link-free absolute form is needed because resolve() compares absolute targets with root
  // purely as text. A folder that does not exist at this point fails here.
  const auto root = fs::canonical(folder, ec);
  if (ec) throw ExtractError("Unable to use the folder " + folder.string() + ": " + ec.message());

  // First pass: where every member would land, before anything is written.
  struct Planned {
    std::string path;  // physical path below the folder
    std::string hardlink;
  };
  std::vector<Planned> plan;
  {
    auto reader = open_archive(archive);
    Links links;
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
      const char* raw = archive_entry_pathname(entry);
      const std::string name = raw ? raw : "";
      const auto refuse = [&name]() { return ExtractError("Path traversal detected: " + name); };
      if (name.empty() || name.front() == '/') throw refuse();
      // An empty result means the folder itself, as for "./", which only a directory member may
      // name.
      auto physical = resolve(root, split(name), links, false);
      const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
      if (!physical || (physical->empty() && !is_dir)) throw refuse();
      Planned planned{join(*physical), ""};
      if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !*target) throw refuse();
        std::deque<std::string> way;
        if (target[0] == '/') {
          const auto rel = fs::path(target).lexically_normal().lexically_relative(root);
          if (rel.empty() || *rel.begin() == "..") throw refuse();
          way = split(rel.generic_string());
        } else {
          // A relative target starts at the directory holding the link: lib/cur with target
          // ../bin/v is checked as lib/../bin/v. Removing the last component is valid because an
          // empty path was refused above for anything but a directory.
          way.assign(physical->begin(), physical->end() - 1);
          const auto parts = split(target);
          way.insert(way.end(), parts.begin(), parts.end());
        }
        if (!resolve(root, way, links, true)) throw refuse();
        // Recorded only after its target passed, so that later members whose names run through
        // this link are resolved by it.
        links[planned.path] = target;
      }
      if (const char* hard = archive_entry_hardlink(entry)) {
        // A hard link names another member from the archive's root, not from its own directory, so
        // it is resolved without the parent in front.
        if (!*hard || hard[0] == '/') throw refuse();
        auto hard_physical = resolve(root, split(hard), links, false);
        if (!hard_physical || hard_physical->empty()) throw refuse();
        planned.hardlink = join(*hard_physical);
      }
      // One entry per member in archive order, directories included; the second pass pairs plan
      // and headers by position alone.
      plan.push_back(std::move(planned));
      archive_read_data_skip(reader.get());
    }
    if (rc != ARCHIVE_EOF) {
      const char* msg = archive_error_string(reader.get());
      throw ExtractError(std::string("Unable to read the archive: ") + (msg ? msg : "unknown error"));
    }
  }

  // Second pass: every member to the place the first pass found for it.
  auto reader = open_archive(archive);
  std::unique_ptr<struct archive, WriteDeleter> writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_entry* entry = nullptr;
  for (const auto& planned : plan) {
    if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK) throw ExtractError("The archive changed");
    // Replaces the stored name with the resolved absolute path, so the writer does not depend on
    // the working directory. A failure from here on throws and leaves members already written in
    // place.
    archive_entry_set_pathname(entry, (root / planned.path).c_str());
    if (!planned.hardlink.empty()) archive_entry_set_hardlink(entry, (root / planned.hardlink).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      const char* msg = archive_error_string(writer.get());
      throw ExtractError("Unable to unpack " + planned.path + ": " + (msg ? msg : "unknown error"));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // The offset is passed on with each block, so gaps in sparse files keep their place.
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        const char* msg = archive_error_string(writer.get());
        throw ExtractError("Unable to unpack " + planned.path + ": " + (msg ? msg : "unknown error"));
      }
    }
    if (rc != ARCHIVE_EOF) throw ExtractError("Unable to read " + planned.path + " from the archive");
    archive_write_finish_entry(writer.get());
  }
  // Closing also applies what the writer postponed, such as directory times, which later files
  // inside would have changed.
  archive_write_close(writer.get());
}

// Returns nothing when the signature matches and the reason otherwise, so a filled result means
// failure.
std::optional<std::string> verify_signature(std::string_view data, std::string_view signature,
                                            std::string_view public_key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return std::string("the signing key of this build cannot be read");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const int type = EVP_PKEY_base_id(key.get());
  // Ed25519 and Ed448 hash internally and must get no digest here; other key types are verified
  // over SHA-256. The one-shot verify call serves both kinds.
  const EVP_MD* md = (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Empties this thread's OpenSSL error queue, so a failed check is not mistaken for an error of a
  // later call.
  ERR_clear_error();
  if (!ok) return std::string("the signature does not match the archive");
  return std::nullopt;
}

}  // namespace vornix::versioncheck
