// The platform operations that keep a log whole: reserving a record's space,
// cutting a file back, and a file that appears under its name only once it
// is written (create_temporary_file, place_file). Run against the native
// table, natively and under Wine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text16.h"
#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "support/child_role.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using oravex::FileDisposition;
using oravex::FilePurpose;
using oravex::PlatformStatus;
using oravex::UniqueFile;

// Both the tests and the child roles reach the platform through this table, so parent and children
// exercise the same operations.
const oravex::PlatformOps& Ops() { return oravex::NativePlatform(); }

// Child arguments travel as UTF-8 strings; the roles turn them back into paths with this, and the
// tests use Utf8 for the way out.
std::u16string Utf16(const std::string& text) {
  std::u16string out;
  oravex::ToUtf16(text, &out);
  return out;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  oravex::ToUtf8(text, &out);
  return out;
}

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::u16string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order, so the names are sorted to let a caller compare
  // the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes at the handle's current position, so a second call continues where the first ended. A
// short write counts as a failure: 10 of 16 bytes done with kOk becomes kFailed.
PlatformStatus WriteAll(const UniqueFile& file, const std::string& bytes) {
  std::uint32_t done = 0;
  PlatformStatus status =
      Ops().write_file(file.get(), bytes.data(),
                       static_cast<std::uint32_t>(bytes.size()), &done);
  if (status == PlatformStatus::kOk && done != bytes.size()) {
    return PlatformStatus::kFailed;
  }
  return status;
}

// A temporary file beside `path` holding `bytes`, flushed, then placed.
PlatformStatus CreateWhole(const std::u16string& path,
                           const std::string& bytes) {
  // Owns the handle for the whole function, so each early or failed exit closes it, and an
  // unplaced file goes away with it.
  UniqueFile file;
  PlatformStatus status = Ops().create_temporary_file(path.c_str(), file.out());
  if (status != PlatformStatus::kOk) return status;
  status = WriteAll(file, bytes);
  // Flushing comes before placing, so the name never appears ahead of the flushed contents. Each
  // step runs only if the one before gave kOk, and the first failure is what the caller gets.
  if (status == PlatformStatus::kOk) status = Ops().flush_file(file.get());
  if (status == PlatformStatus::kOk) {
    status = Ops().place_file(file.get(), path.c_str());
  }
  return status;
}

// The role encodes its status with this and the parent applies it to the status it expects, so
// neither depends on the enum's numbers. The roles use 90 and 91 for their own failures.
int ExitCodeOf(PlatformStatus status) { return 100 + static_cast<int>(status); }

// args: path, go flag, contents. Creates the file whole as soon as the go
// flag appears, racing the other children.
OX_CHILD_ROLE(CreateWholeFile) {
  if (args.size() != 3) return 90;
  // Counts the requested sleep time, not the clock: 2 ms a turn, giving up with 91 once the sum
  // passes 30000.
  for (int waited = 0; !PathExists(Utf16(args[1])); waited += 2) {
    if (waited > 30000) return 91;
    SleepMs(2);
  }
  return ExitCodeOf(CreateWhole(Utf16(args[0]), args[2]));
}

// args: path, created flag. Makes a temporary file beside path, writes and
// flushes it, raises the flag and waits to be killed before placing it.
OX_CHILD_ROLE(DieBeforePlacing) {
  if (args.size() != 2) return 90;
  UniqueFile file;
  // The order matters: || stops at the first failure, and the flag is written last. A parent that
  // sees the flag therefore knows that the temporary file exists with its bytes flushed.
  if (Ops().create_temporary_file(Utf16(args[0]).c_str(), file.out()) !=
          PlatformStatus::kOk ||
      WriteAll(file, "header") != PlatformStatus::kOk ||
      Ops().flush_file(file.get()) != PlatformStatus::kOk ||
      !WriteWholeFile(Utf16(args[1]), "1")) {
    return 91;
  }
  // Never returns, so UniqueFile's destructor does not run; the handle is closed only by the
  // process ending.
  for (;;) SleepMs(1000);
}

// Gives each test a directory of its own, so Names(dir_) shows only what that test and its
// children made.
class PlacedFileTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir_); }
  std::u16string Path(const char* name) const {
    return dir_ + oravex::kPathSeparator + U16(name);
  }
  // Opens `path` as a log is opened, making it when missing.
  static PlatformStatus OpenLog(const std::u16string& path, UniqueFile* file) {
    // Required by the call but not used: these tests start in an empty directory, so the file is
    // always new.
    bool created = false;
    return Ops().open_file(path.c_str(), FilePurpose::kLog,
                           FileDisposition::kOpenAlways, file->out(), &created);
  }
  std::u16string dir_;
};

TEST_F(PlacedFileTest, AppearsWholeUnderItsNameAndLeavesNothingElse) {
  const std::u16string path = Path("log.wal");
  UniqueFile file;
  ASSERT_EQ(Ops().create_temporary_file(path.c_str(), file.out()),
            PlatformStatus::kOk);
  ASSERT_EQ(WriteAll(file, "0123456789abcdef"), PlatformStatus::kOk);
  ASSERT_EQ(Ops().flush_file(file.get()), PlatformStatus::kOk);
  // Until it is placed no open of the path finds it.
  EXPECT_FALSE(PathExists(path));
  ASSERT_EQ(Ops().place_file(file.get(), path.c_str()), PlatformStatus::kOk);
  // The handle stays on the placed file.
  std::uint32_t done = 0;
  // The position is still behind the 16 bytes written earlier, so "!" becomes byte 17 of the file
  // now called log.wal.
  ASSERT_EQ(Ops().write_file(file.get(), "!", 1, &done), PlatformStatus::kOk);
  file.Close();

  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  EXPECT_EQ(bytes, "0123456789abcdef!");
  // A single entry shows that the temporary name, if there was one, is gone too.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"log.wal"});
}

TEST_F(PlacedFileTest, NeverReplacesAFileAndAnUnplacedOneVanishesOnClose) {
  const std::u16string path = Path("log.wal");
  // An empty file must block the placing just as one with contents does.
  for (const char* existing : {"", "theirs"}) {
    SCOPED_TRACE(std::string("existing file \"") + existing + "\"");
    ASSERT_TRUE(WriteWholeFile(path, existing));
    EXPECT_EQ(CreateWhole(path, "mine"), PlatformStatus::kAlreadyExists);
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(path, &bytes));
    EXPECT_EQ(bytes, existing);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"log.wal"});
    // Clears the name for the next round, and for the empty listing expected at the end.
    ASSERT_TRUE(RemoveFile(path));
  }

  // Closed without being placed: nothing is left.
  UniqueFile file;
  ASSERT_EQ(Ops().create_temporary_file(path.c_str(), file.out()),
            PlatformStatus::kOk);
  ASSERT_EQ(WriteAll(file, "lost"), PlatformStatus::kOk);
  file.Close();
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(PlacedFileTest, ProcessesRacingToCreateItMakeExactlyOneWholeFile) {
  const std::u16string path = Path("log.wal");
  const std::u16string go = Path("go");
  constexpr int kRacers = 4;
  std::vector<Child> children;
  for (int i = 0; i < kRacers; ++i) {
    children.push_back(SpawnChild(
        "CreateWholeFile",
        {Utf8(path), Utf8(go), "contents of racer " + std::to_string(i)}));
  }
  // Raised only after all racers are spawned, so those already polling start close together.
  ASSERT_TRUE(WriteWholeFile(go, "1"));
  int placed = 0;
  int refused = 0;
  for (Child& child : children) {
    const int code = WaitChild(child);
    // Any other exit code, such as 91 for a timeout, is counted in neither total, so the sums
    // below would not reach 1 and 3.
    if (code == ExitCodeOf(PlatformStatus::kOk)) ++placed;
    if (code == ExitCodeOf(PlatformStatus::kAlreadyExists)) ++refused;
  }
  EXPECT_EQ(placed, 1);
  EXPECT_EQ(refused, kRacers - 1);
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  EXPECT_EQ(bytes.rfind("contents of racer ", 0), 0u) << bytes;
  // Each racer writes 18 characters plus one digit, 19 bytes, so a mixed or partial file shows in
  // the size. This needs kRacers to stay at 10 or less.
  EXPECT_EQ(bytes.size(), std::string("contents of racer 0").size());
  // The flag lies in the same directory and would otherwise appear in the listing.
  ASSERT_TRUE(RemoveFile(go));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"log.wal"});
}

TEST_F(PlacedFileTest, AProcessThatDiesBeforePlacingLeavesNoFileUnderTheName) {
  const std::u16string path = Path("log.wal");
  const std::u16string flag = Path("created");
  Child child = SpawnChild("DieBeforePlacing", {Utf8(path), Utf8(flag)});
  for (int waited = 0; !PathExists(flag) && waited < 30000; waited += 5) {
    SleepMs(5);
  }
  // Tells a raised flag from a loop that ran out after about 30 s; without the flag the kill could
  // come before the file was made.
  ASSERT_TRUE(PathExists(flag));
  KillChild(child);
  EXPECT_FALSE(PathExists(path));
  // A later creation is not hindered by what the dead one left.
  EXPECT_EQ(CreateWhole(path, "header"), PlatformStatus::kOk);
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  EXPECT_EQ(bytes, "header");
}

TEST_F(PlacedFileTest, TruncateCutsBackAndMovesThePositionThere) {
  const std::u16string path = Path("data");
  UniqueFile file;
  ASSERT_EQ(OpenLog(path, &file), PlatformStatus::kOk);
  ASSERT_EQ(WriteAll(file, "0123456789abcdef"), PlatformStatus::kOk);
  ASSERT_EQ(Ops().truncate_file(file.get(), 5), PlatformStatus::kOk);
  // Starts at a value no file can have, so a call that leaves it unset cannot pass.
  std::int64_t size = -1;
  ASSERT_EQ(Ops().get_file_size(file.get(), &size), PlatformStatus::kOk);
  EXPECT_EQ(size, 5);
  // The position was 16 and must now be 5, which puts "Z" right after "01234". Had it stayed at
  // 16, the file would have grown to 17 bytes with a gap.
  ASSERT_EQ(WriteAll(file, "Z"), PlatformStatus::kOk);
  ASSERT_EQ(Ops().flush_file(file.get()), PlatformStatus::kOk);
  file.Close();
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  EXPECT_EQ(bytes, "01234Z");
}

TEST_F(PlacedFileTest, ReservingSpaceKeepsTheSizeAndTheBytes) {
  const std::u16string path = Path("data");
  UniqueFile file;
  ASSERT_EQ(OpenLog(path, &file), PlatformStatus::kOk);
  ASSERT_EQ(WriteAll(file, "0123456789"), PlatformStatus::kOk);
  // 10 is the current end of the file and 1 << 16 is 65536. The size must still read 10
  // afterwards, so that reserved space is never taken for written data.
  ASSERT_EQ(Ops().reserve_file_space(file.get(), 10, 1 << 16),
            PlatformStatus::kOk);
  std::int64_t size = -1;
  ASSERT_EQ(Ops().get_file_size(file.get(), &size), PlatformStatus::kOk);
  EXPECT_EQ(size, 10);
  file.Close();
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  EXPECT_EQ(bytes, "0123456789");
}

}  // namespace
}  // namespace oravex_test
