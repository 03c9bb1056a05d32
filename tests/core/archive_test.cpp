/*
 * Checks that zip_file packs one file into a compressed zip readable only by its owner, that it
 * throws and leaves nothing behind on failure, and that retention_age stays within its bounds. The
 * archives are read back with libarchive, and directory entries are counted to detect leftover
 * files.
 */
#include "vornix/core/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <random>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using vornix::test::read_file;
using vornix::test::write_file;

namespace {

struct Member {
  std::string name;
  std::string data;
};

// Every member of a zip, read back with libarchive; the format name goes to `format`.
std::vector<Member> read_zip(const std::string& path, std::string* format = nullptr) {
  std::vector<Member> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* entry;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    // The name is copied at once, because libarchive reuses the entry for the next header. The
    // entry belongs to the reader and is not freed separately.
    Member m{archive_entry_pathname(entry), ""};
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<std::size_t>(n));
    // Zero marks the end of the member's data; a negative count is a read error.
    EXPECT_EQ(n, 0) << archive_error_string(a);
    if (format) *format = archive_format_name(a);
    out.push_back(std::move(m));
  }
  archive_read_free(a);
  return out;
}

}  // namespace

class ArchiveTest : public vornix::test::TempDirTest {};

TEST_F(ArchiveTest, ZipsOneDeflatedMemberPrivately) {
  std::mt19937 rng(7);
  std::string data;
  // Eight equally likely letters carry 3 bits per byte, so deflate can get near 3/8 of the 3 MiB,
  // below the half required later. The fixed seed repeats the same data in each run.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) data += static_cast<char>("abcdefgh"[rng() % 8]);
  write_file(tmp.file("kestrune.db"), data);
  std::string zip = tmp.file("kestrune.backup-1.db.zip");
  // The target already exists, so the call has to replace it rather than append or refuse.
  write_file(zip, "an older archive of the same name");

  vornix::archive::zip_file(tmp.file("kestrune.db"), zip, "kestrune.db");

  std::string format;
  auto members = read_zip(zip, &format);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "kestrune.db");
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
  EXPECT_TRUE(members[0].data == data) << "member differs from the source";
  EXPECT_NE(format.find("deflat"), std::string::npos) << format;
  EXPECT_LT(fs::file_size(zip), data.size() / 2);
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), {}), 2);  // no temporary file left
}

TEST_F(ArchiveTest, FailuresThrowAndLeaveNothing) {
  EXPECT_THROW(vornix::archive::zip_file(tmp.file("missing"), tmp.file("out.zip"), "x"), std::runtime_error);
  EXPECT_THROW(vornix::archive::zip_file(tmp.str(), tmp.file("out.zip"), "x"), std::runtime_error);  // a folder
  write_file(tmp.file("src"), "data");
  EXPECT_THROW(vornix::archive::zip_file(tmp.file("src"), tmp.file("no/such/dir/out.zip"), "x"), std::runtime_error);
  // Only src, written by the test itself, may remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), {}), 1);
}

TEST(ArchiveRetention, OneBoundForEveryNumberOfDays) {
  using std::chrono::hours;
  // Counts below 1 give 24 hours and counts above the maximum give the maximum, while 3 gives 72.
  // The limit must apply before multiplying, since the largest 64-bit count times 24 would
  // overflow.
  const std::pair<std::int64_t, hours> cases[] = {
      {std::numeric_limits<std::int64_t>::min(), hours(24)},
      {-2, hours(24)},
      {0, hours(24)},
      {1, hours(24)},
      {3, hours(72)},
      {vornix::archive::MAX_RETENTION_DAYS, hours(24) * vornix::archive::MAX_RETENTION_DAYS},
      {106'751'991'167'301, hours(24) * vornix::archive::MAX_RETENTION_DAYS},
      {std::numeric_limits<std::int64_t>::max(), hours(24) * vornix::archive::MAX_RETENTION_DAYS},
  };
  for (const auto& [days, age] : cases) EXPECT_EQ(vornix::archive::retention_age(days), age) << days;
}
