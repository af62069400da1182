// The crash table's model of stable storage: what each loss choice leaves of
// unflushed bytes, and when each layer's new entries become durable. The
// power-loss tests rely on exactly these promises.
#include "support/crash_platform.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/handle_owners.h"

namespace oravex_test {
namespace {

using oravex::FileDisposition;
using oravex::FilePurpose;
using oravex::kPathSeparator;
using oravex::NativeHandle;
using oravex::PlatformStatus;
namespace platform = oravex::platform;

std::u16string In(const std::u16string& directory, const char16_t* name) {
  return directory + kPathSeparator + name;
}

NativeHandle Open(const std::u16string& path) {
  NativeHandle file = oravex::kNoHandle;
  bool created = false;
  EXPECT_EQ(platform::OpenFile(path.c_str(), FilePurpose::kLog,
                               FileDisposition::kOpenAlways, &file, &created),
            PlatformStatus::kOk);
  return file;
}

void Append(NativeHandle file, const std::string& bytes) {
  std::int64_t size = 0;
  ASSERT_EQ(platform::GetFileSize(file, &size), PlatformStatus::kOk);
  ASSERT_EQ(platform::SetFilePosition(file, size), PlatformStatus::kOk);
  std::uint32_t written = 0;
  ASSERT_EQ(
      platform::WriteFile(file, bytes.data(),
                          static_cast<std::uint32_t>(bytes.size()), &written),
      PlatformStatus::kOk);
}

// Loses power at the next call and starts the next boot.
void LosePower(CrashPlatform& crash, LossChoice choice, std::uint32_t seed) {
  crash.Arm(1, choice, seed);
  std::int64_t size = 0;
  EXPECT_EQ(platform::GetFileSize(oravex::kNoHandle, &size),
            PlatformStatus::kFailed);
  EXPECT_TRUE(crash.PowerLost());
  crash.Reboot();
}

// What a file holds after the crash, or "missing".
std::string Contents(CrashPlatform& crash, const std::u16string& path) {
  std::string bytes;
  return crash.FileBytes(path, &bytes) ? bytes : "missing";
}

// The path of the same file in the boot after a crash.
std::u16string NextBoot(const CrashPlatform& crash, const std::u16string& path,
                        const std::u16string& old_base) {
  return crash.BaseDir() + path.substr(old_base.size());
}

struct EntryCase {
  const char* name;
  EntryDurability durability;
  bool flush_file;         // the new file's own handle flushes it
  bool flush_other;        // another, existing file is flushed afterwards
  const char* file_after;  // its bytes after the crash, or "missing"
  bool directory_survives;
};

// A new directory and a new file in it, written; then power goes and every
// entry not yet durable is dropped.
TEST(CrashPlatformTest, NewEntriesSurviveOnlyWhatTheirLayerMadeDurable) {
  const EntryCase kCases[] = {
      // The POSIX layer syncs the parent inside the directory's create and
      // on the first flush of a file it created.
      {"posix, nothing flushed", EntryDurability::kPosixLayer, false, false,
       "missing", true},
      {"posix, file flushed", EntryDurability::kPosixLayer, true, false, "abc",
       true},
      {"posix, another file flushed", EntryDurability::kPosixLayer, false, true,
       "missing", true},
      // NTFS commits every metadata change up to any flush; a file's data
      // only with its own.
      {"ntfs, nothing flushed", EntryDurability::kNtfsJournal, false, false,
       "missing", false},
      {"ntfs, file flushed", EntryDurability::kNtfsJournal, true, false, "abc",
       true},
      {"ntfs, another file flushed", EntryDurability::kNtfsJournal, false, true,
       "", true},
  };
  for (const EntryCase& test : kCases) {
    SCOPED_TRACE(test.name);
    CrashPlatform crash(test.durability);
    platform::CloseFile(Open(In(crash.BaseDir(), u"other")));
    crash.Reboot();  // "other" exists durably from here on
    const std::u16string old_base = crash.BaseDir();
    NativeHandle other = Open(In(old_base, u"other"));
    const std::u16string directory = In(old_base, u"made");
    ASSERT_EQ(platform::MakeDirectory(directory.c_str(),
                                      oravex::DirectoryOwner::kHost),
              PlatformStatus::kOk);
    const std::u16string file_path = In(directory, u"file");
    NativeHandle file = Open(file_path);
    Append(file, "abc");
    if (test.flush_file) {
      ASSERT_EQ(platform::FlushFile(file), PlatformStatus::kOk);
    }
    if (test.flush_other) {
      ASSERT_EQ(platform::FlushFile(other), PlatformStatus::kOk);
    }
    LosePower(crash, LossChoice::kDrop, 1);
    EXPECT_EQ(Contents(crash, NextBoot(crash, file_path, old_base)),
              test.file_after);
    // A file survives in its directory only.
    NativeHandle probe = oravex::kNoHandle;
    bool created = false;
    EXPECT_EQ(platform::OpenFile(
                  In(NextBoot(crash, directory, old_base), u"probe").c_str(),
                  FilePurpose::kLog, FileDisposition::kOpenAlways, &probe,
                  &created) == PlatformStatus::kOk,
              test.directory_survives);
  }
}

// Unflushed bytes appended to a durable file: dropped, kept, or torn at a
// sector boundary past what was flushed, the rest cut off or read as zeros.
TEST(CrashPlatformTest, UnflushedBytesAreDroppedKeptOrTornAtASector) {
  const std::string flushed(700, 'f');
  const std::string appended(9000, 'w');
  for (LossChoice choice :
       {LossChoice::kDrop, LossChoice::kKeep, LossChoice::kTear}) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(testing::Message()
                   << LossChoiceName(choice) << ", seed " << seed);
      CrashPlatform crash(EntryDurability::kPosixLayer);
      const std::u16string old_base = crash.BaseDir();
      const std::u16string path = In(old_base, u"log");
      NativeHandle file = Open(path);
      Append(file, flushed);
      ASSERT_EQ(platform::FlushFile(file), PlatformStatus::kOk);
      Append(file, appended);
      LosePower(crash, choice, seed);
      const std::string after =
          Contents(crash, NextBoot(crash, path, old_base));
      if (choice == LossChoice::kDrop) {
        EXPECT_EQ(after, flushed);
        continue;
      }
      if (choice == LossChoice::kKeep) {
        EXPECT_EQ(after, flushed + appended);
        continue;
      }
      // The new bytes that made it end at a multiple of 512; past them
      // nothing, or zeros up to the written size.
      std::size_t kept = flushed.size();
      while (kept < after.size() && after[kept] == 'w') ++kept;
      ASSERT_EQ(after.compare(0, flushed.size(), flushed), 0);
      EXPECT_TRUE(kept % 512 == 0 || kept == flushed.size()) << kept;
      EXPECT_TRUE(after.size() == kept ||
                  after.size() == flushed.size() + appended.size());
      EXPECT_EQ(after.find_first_not_of('\0', kept), std::string::npos);
      EXPECT_NE(after, flushed + appended);
      EXPECT_GE(crash.FlushedBeforeLoss(NextBoot(crash, path, old_base)),
                static_cast<std::int64_t>(flushed.size()));
    }
  }
}

// A cut is a change like a write: lost with the power unless flushed.
TEST(CrashPlatformTest, ATruncationLastsOnlyOnceFlushed) {
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flushed" : "not flushed");
    CrashPlatform crash(EntryDurability::kPosixLayer);
    const std::u16string old_base = crash.BaseDir();
    const std::u16string path = In(old_base, u"log");
    NativeHandle file = Open(path);
    Append(file, "0123456789");
    ASSERT_EQ(platform::FlushFile(file), PlatformStatus::kOk);
    ASSERT_EQ(platform::TruncateFile(file, 4), PlatformStatus::kOk);
    if (flush) {
      ASSERT_EQ(platform::FlushFile(file), PlatformStatus::kOk);
    }
    LosePower(crash, LossChoice::kDrop, 1);
    EXPECT_EQ(Contents(crash, NextBoot(crash, path, old_base)),
              flush ? "0123" : "0123456789");
  }
}

// A placed file's name is durable when placing returns; one not placed yet
// may stay behind under a name of its own, never under the path.
TEST(CrashPlatformTest, APlacedNameIsDurableAndAnUnplacedFileStaysAside) {
  for (EntryDurability durability :
       {EntryDurability::kPosixLayer, EntryDurability::kNtfsJournal}) {
    for (bool place : {false, true}) {
      SCOPED_TRACE(testing::Message() << EntryDurabilityName(durability)
                                      << (place ? ", placed" : ", unplaced"));
      CrashPlatform crash(durability);
      const std::u16string old_base = crash.BaseDir();
      const std::u16string path = In(old_base, u"log");
      NativeHandle file = oravex::kNoHandle;
      ASSERT_EQ(platform::CreateTemporaryFile(path.c_str(), &file),
                PlatformStatus::kOk);
      Append(file, "header");
      ASSERT_EQ(platform::FlushFile(file), PlatformStatus::kOk);
      if (place) {
        ASSERT_EQ(platform::PlaceFile(file, path.c_str()), PlatformStatus::kOk);
        EXPECT_EQ(platform::PlaceFile(file, path.c_str()),
                  PlatformStatus::kFailed);  // not temporary any more
      }
      LosePower(crash, place ? LossChoice::kDrop : LossChoice::kKeep, 1);
      EXPECT_EQ(Contents(crash, NextBoot(crash, path, old_base)),
                place ? "header" : "missing");
      EXPECT_EQ(Contents(crash, In(crash.BaseDir(), u"log.new.100001")),
                place ? "missing" : "header");
    }
  }
}

// Power loss ends every process: calls fail until the next boot, whose
// mount path is new and where no handle or region of before is known.
TEST(CrashPlatformTest, NothingOfTheDeadProcessesOutlivesTheCrash) {
  CrashPlatform crash(EntryDurability::kPosixLayer);
  const std::u16string old_base = crash.BaseDir();
  NativeHandle file = Open(In(old_base, u"log"));
  oravex::UniqueRegion region;
  ASSERT_EQ(
      platform::CreateSharedRegion(u"Local\\crash_region", 64, region.out()),
      PlatformStatus::kOk);
  oravex::UniqueView<char> view;
  ASSERT_EQ(view.Map(region.get(), 64), PlatformStatus::kOk);
  view.get()[0] = 1;
  crash.Arm(2, LossChoice::kKeep, 1);
  std::int64_t size = 0;
  EXPECT_EQ(platform::GetFileSize(file, &size), PlatformStatus::kOk);
  EXPECT_EQ(platform::GetFileSize(file, &size), PlatformStatus::kFailed);
  EXPECT_TRUE(crash.PowerLost());
  EXPECT_EQ(platform::GetFileSize(file, &size), PlatformStatus::kFailed);
  EXPECT_EQ(view.get()[0], 1);  // still mapped, still readable
  view.Unmap();
  region.Close();
  crash.Reboot();
  EXPECT_NE(crash.BaseDir(), old_base);
  EXPECT_EQ(platform::GetFileSize(file, &size), PlatformStatus::kFailed);
  EXPECT_EQ(crash.RegionBytes(u"Local\\crash_region"), nullptr);
  NativeHandle stale = oravex::kNoHandle;
  bool created = false;
  EXPECT_EQ(platform::OpenFile(In(old_base, u"log").c_str(), FilePurpose::kLog,
                               FileDisposition::kOpenAlways, &stale, &created),
            PlatformStatus::kFailed);
  EXPECT_EQ(Contents(crash, In(crash.BaseDir(), u"log")), "");
}

}  // namespace
}  // namespace oravex_test
