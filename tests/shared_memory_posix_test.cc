// The channel's and the registry's shared-memory objects in a hostile or
// broken /dev/shm: full, truncated under a running host, planted by another
// user, and left behind by users that are gone. Windows sections cannot meet
// these (they commit their pages when made, never shrink, carry default
// security and go with their last handle), so this file is built for POSIX
// only.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "oravex.h"
#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "reservation/reservation_format.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

constexpr int kNoNamespace = 77;  // a child that could not build its /dev/shm

std::string ShmPath(const std::string& object) { return "/dev/shm/" + object; }

bool ObjectExists(const std::string& object) {
  struct stat info;
  return ::lstat(ShmPath(object).c_str(), &info) == 0;
}

std::set<std::string> ObjectsInShm() {
  std::set<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/dev/shm", error);
       !error && entry != std::filesystem::directory_iterator();
       entry.increment(error)) {
    names.insert(entry->path().filename().string());
  }
  return names;
}

std::string MutexObject(const std::string& channel) {
  return "VYN703_LOCK_" + channel;
}
std::string RegionObject(const std::string& channel) {
  return "VYN10_MAP_" + channel;
}
std::string AccountMutexObject(const std::u16string& account) {
  oravex::Digest digest;
  EXPECT_TRUE(oravex::HashText(account, &digest));
  return "VYN703_MAGIC_" + ToUtf8String(oravex::ToLowerHex(digest));
}

// An account whose mutex object is not there now: account names are unique
// to this process, but an object that another run left may hold one, and
// that one is never touched.
std::u16string FreshAccount() {
  std::u16string account = UniqueAccount();
  for (int tries = 0; tries < 100 && ObjectExists(AccountMutexObject(account));
       ++tries) {
    account = UniqueAccount();
  }
  return account;
}

std::int32_t Init(const std::string& base, const std::string& channel) {
  return OX_Init(Ox(FromUtf8String(channel)).c_str(), 1, Ox("desk-1").c_str(),
                 Ox(FromUtf8String(base)).c_str());
}

// A lookup of a key that the account has never reserved.
std::int32_t Lookup(const std::string& base, const std::u16string& account) {
  return OX_MagicReservation(Ox(account).c_str(), Ox("key").c_str(), 1, 1,
                             Ox(FromUtf8String(base)).c_str(), 0);
}

// What a child reports back: "<result> <objects left>".
void Report(const std::string& path, std::int64_t result, std::size_t left) {
  WriteWholeFile(FromUtf8String(path),
                 std::to_string(result) + " " + std::to_string(left));
}

bool ReadReport(const std::u16string& path, std::int64_t* result,
                long* left) {
  std::string text;
  return ReadWholeFile(path, &text) &&
         std::sscanf(text.c_str(), "%lld %ld",
                     reinterpret_cast<long long*>(result), left) == 2;
}

// ---- A full /dev/shm ----

// Takes every free page of /dev/shm.
bool FillShm() {
  const int fd = ::open("/dev/shm/filler", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  off_t size = 0;
  constexpr off_t kStep = 4096;
  while (::posix_fallocate(fd, size, kStep) == 0) size += kStep;
  ::close(fd);
  return size > 0;
}

// args: report base channel account case. In a private mount namespace
// with a 512 KiB tmpfs over /dev/shm (a region takes 1.3 MiB), makes the
// case's call and reports its result and the objects it left.
OX_CHILD_ROLE(call_with_small_shm) {
  const std::string& report = args[0];
  const std::string& base = args[1];
  const std::string& which = args[4];
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV,
              "size=512k,mode=1777") != 0) {
    return kNoNamespace;
  }
  const bool full = which != "init, room for the mutex only";
  if (full && !FillShm()) return 2;
  std::int64_t result =
      which == "registry lookup, full" ? Lookup(base, FromUtf8String(args[3]))
                                       : Init(base, args[2]);
  OX_Close();
  Report(report, result, ObjectsInShm().size() - (full ? 1 : 0));
  return 0;
}

struct SmallShmCase {
  const char* name;
  std::int32_t result;
};

void PrintTo(const SmallShmCase& c, std::ostream* out) { *out << c.name; }

class SmallShmTest : public ::testing::TestWithParam<SmallShmCase> {};

TEST_P(SmallShmTest, StepFailsWithItsOwnCodeAndTheProcessLives) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs over /dev/shm needs root";
  const std::u16string base = MakeTempDir();
  ASSERT_FALSE(base.empty());
  const std::u16string report = base + u"/report";
  Child child = SpawnChild(
      "call_with_small_shm",
      {ToUtf8String(report), ToUtf8String(base),
       ToUtf8String(UniqueName("shmfull")), ToUtf8String(FreshAccount()),
       GetParam().name});
  const int exit_code = WaitChild(child);
  std::int64_t result = 0;
  long left = -1;
  const bool reported = ReadReport(report, &result, &left);
  RemoveTree(base);
  if (exit_code == kNoNamespace) {
    GTEST_SKIP() << "no private mount namespace with a tmpfs over /dev/shm "
                    "(unshare or mount refused)";
  }
  ASSERT_EQ(exit_code, 0) << "the child died (-1) or could not fill /dev/shm";
  ASSERT_TRUE(reported);
  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(left, 0) << "a failed open leaves no object behind";
}

INSTANTIATE_TEST_SUITE_P(
    FullShm, SmallShmTest,
    ::testing::Values(SmallShmCase{"init, full", -4},
                      SmallShmCase{"init, room for the mutex only", -1},
                      SmallShmCase{"registry lookup, full", -1}),
    [](const ::testing::TestParamInfo<SmallShmCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != 0; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

// ---- An object truncated under a running host ----

// args: report base channel object: opens side 1, cuts `object` to nothing,
// then makes a call and reports it.
OX_CHILD_ROLE(call_after_truncation) {
  const std::string& channel = args[2];
  if (Init(args[1], channel) != 1) return 2;
  if (::truncate(ShmPath(args[3]).c_str(), 0) != 0) return 3;
  std::int64_t a = 0, b = 0, d = 0;
  std::int32_t ready = 0;
  const std::int32_t result = OX_Info(&a, &b, &d, &ready);
  const std::int64_t again = Publish(1, 1);
  OX_Close();
  const std::size_t left =
      ObjectExists(MutexObject(channel)) + ObjectExists(RegionObject(channel));
  Report(args[0], result == again ? result : 0, left);
  return 0;
}

struct TruncationCase {
  const char* name;
  std::string (*object)(const std::string& channel);
  std::int32_t result;
};

void PrintTo(const TruncationCase& c, std::ostream* out) { *out << c.name; }

class TruncationTest : public ::testing::TestWithParam<TruncationCase> {};

// Every later call fails, without touching the object, until the side
// closes; the last user still removes what is left.
TEST_P(TruncationTest, NextCallsFailAndTheProcessLives) {
  const std::u16string base = MakeTempDir();
  ASSERT_FALSE(base.empty());
  const std::u16string report = base + u"/report";
  const std::string channel = ToUtf8String(UniqueName("shmcut"));
  Child child = SpawnChild("call_after_truncation",
                           {ToUtf8String(report), ToUtf8String(base), channel,
                            GetParam().object(channel)});
  const int exit_code = WaitChild(child);
  std::int64_t result = 0;
  long left = -1;
  const bool reported = ReadReport(report, &result, &left);
  RemoveTree(base);
  ::shm_unlink(("/" + MutexObject(channel)).c_str());
  ::shm_unlink(("/" + RegionObject(channel)).c_str());
  ASSERT_EQ(exit_code, 0) << "the child died (-1) or could not set up";
  ASSERT_TRUE(reported);
  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(left, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, TruncationTest,
    ::testing::Values(TruncationCase{"Region", RegionObject, -1},
                      TruncationCase{"Mutex", MutexObject, -4}),
    [](const ::testing::TestParamInfo<TruncationCase>& info) {
      return std::string(info.param.name);
    });

// ---- An object truncated while a call waits for the mutex ----

// The object that the next wait for a mutex sees cut short once it ends, as
// when another program truncates it while the call waits.
std::string g_object_to_cut;

oravex::PlatformStatus WaitThenCut(oravex::NativeHandle mutex,
                                   std::uint32_t timeout_ms) {
  const oravex::PlatformStatus waited =
      oravex::NativePlatform().wait_mutex(mutex, timeout_ms);
  if (!g_object_to_cut.empty()) {
    (void)::truncate(ShmPath(g_object_to_cut).c_str(), 0);
    g_object_to_cut.clear();
  }
  return waited;
}

// args: report base channel object: opens side 1, publishes while `object`
// is cut during the mutex wait, publishes again, and reports both.
OX_CHILD_ROLE(call_cut_during_wait) {
  const std::string& channel = args[2];
  if (Init(args[1], channel) != 1) return 2;
  oravex::PlatformOps cutting = oravex::NativePlatform();
  cutting.wait_mutex = WaitThenCut;
  oravex::SetPlatform(&cutting);
  g_object_to_cut = args[3];
  const std::int64_t first = Publish(1, 1);
  const std::int64_t second = Publish(1, 2);
  oravex::SetPlatform(nullptr);
  OX_Close();
  Report(args[0], first, static_cast<std::size_t>(-second));
  return 0;
}

struct CutDuringWaitCase {
  const char* name;
  std::string (*object)(const std::string& channel);
  std::int64_t first;   // the call whose wait saw the cut
  std::int64_t second;  // the next call
};

void PrintTo(const CutDuringWaitCase& c, std::ostream* out) { *out << c.name; }

class CutDuringWaitTest : public ::testing::TestWithParam<CutDuringWaitCase> {};

// A region cut during the wait fails the call before it is touched; a mutex
// object cut while held is not unlocked, and the publication made under it
// stands. The process lives either way.
TEST_P(CutDuringWaitTest, CallFailsOrEndsAndTheProcessLives) {
  const std::u16string base = MakeTempDir();
  ASSERT_FALSE(base.empty());
  const std::u16string report = base + u"/report";
  const std::string channel = ToUtf8String(UniqueName("shmwait"));
  Child child = SpawnChild("call_cut_during_wait",
                           {ToUtf8String(report), ToUtf8String(base), channel,
                            GetParam().object(channel)});
  const int exit_code = WaitChild(child);
  std::int64_t first = 0;
  long second = 0;
  const bool reported = ReadReport(report, &first, &second);
  RemoveTree(base);
  ::shm_unlink(("/" + MutexObject(channel)).c_str());
  ::shm_unlink(("/" + RegionObject(channel)).c_str());
  ASSERT_EQ(exit_code, 0) << "the child died (-1) or could not set up";
  ASSERT_TRUE(reported);
  EXPECT_EQ(first, GetParam().first);
  EXPECT_EQ(-second, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, CutDuringWaitTest,
    ::testing::Values(CutDuringWaitCase{"Region", RegionObject, -1, -1},
                      CutDuringWaitCase{"Mutex", MutexObject, 1, -4}),
    [](const ::testing::TestParamInfo<CutDuringWaitCase>& info) {
      return std::string(info.param.name);
    });

// ---- Objects planted by another user, or open to others ----

struct PlantedCase {
  const char* name;
  bool region;       // the channel's region, else its mutex
  bool registry;     // the account's mutex instead of the channel's objects
  uid_t owner;       // 0: this process's user
  mode_t mode;
  std::int32_t result;
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.name; }

class PlantedObjectTest : public ::testing::TestWithParam<PlantedCase> {
 protected:
  void TearDown() override {
    OX_Close();
    for (const std::string& object :
         {object_, MutexObject(channel_), RegionObject(channel_)}) {
      if (!object.empty()) ::shm_unlink(("/" + object).c_str());
    }
    RemoveTree(base_);
  }
  std::u16string base_ = MakeTempDir();
  std::string channel_ = ToUtf8String(UniqueName("shmplant"));
  std::string object_;
};

TEST_P(PlantedObjectTest, IsRefusedAndLeftAlone) {
  const PlantedCase& c = GetParam();
  const uid_t owner = c.owner == 0 ? ::geteuid() : c.owner;
  if (owner != ::geteuid() && ::geteuid() != 0) {
    GTEST_SKIP() << "an object of another user needs root to make";
  }
  const std::u16string account = FreshAccount();
  object_ = c.registry ? AccountMutexObject(account)
            : c.region ? RegionObject(channel_)
                       : MutexObject(channel_);
  const int fd = ::shm_open(("/" + object_).c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) object_.clear();  // not this test's to remove
  ASSERT_GE(fd, 0);
  const bool made = ::fchmod(fd, c.mode) == 0 &&
                    (owner == ::geteuid() || ::fchown(fd, owner, owner) == 0);
  ::close(fd);
  ASSERT_TRUE(made);

  const std::string base = ToUtf8String(base_);
  EXPECT_EQ(c.registry ? Lookup(base, account) : Init(base, channel_),
            c.result);
  struct stat info;
  ASSERT_EQ(::stat(ShmPath(object_).c_str(), &info), 0)
      << "another user's object is never removed";
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(info.st_size, 0) << "nor written";
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PlantedObjectTest,
    ::testing::Values(
        PlantedCase{"MutexOfAnotherUser", false, false, 65534, 0600, -4},
        PlantedCase{"MutexOpenToOthers", false, false, 0, 0666, -4},
        PlantedCase{"MutexOpenToGroup", false, false, 0, 0660, -4},
        PlantedCase{"RegionOfAnotherUser", true, false, 65534, 0600, -1},
        PlantedCase{"RegionOpenToOthers", true, false, 0, 0606, -1},
        PlantedCase{"AccountMutexOfAnotherUser", false, true, 65534, 0600,
                    -1},
        PlantedCase{"AccountMutexOpenToGroup", false, true, 0, 0640, -1}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) {
      return std::string(info.param.name);
    });

// ---- Objects outlive no user ----

std::u16string GlobalName(const std::string& object) {
  return u"Global\\" + FromUtf8String(object);
}

TEST(SharedObjectLifeTest, MutexObjectGoesWithItsLastHandle) {
  const std::string object = ToUtf8String(UniqueName("OXT_LOCK_"));
  oravex::UniqueMutex first;
  oravex::UniqueMutex second;
  ASSERT_EQ(oravex::platform::CreateNamedMutex(GlobalName(object).c_str(),
                                               first.out()),
            oravex::PlatformStatus::kOk);
  ASSERT_EQ(oravex::platform::CreateNamedMutex(GlobalName(object).c_str(),
                                               second.out()),
            oravex::PlatformStatus::kOk);
  first.Close();
  EXPECT_TRUE(ObjectExists(object)) << "still in use by the second handle";
  second.Close();
  EXPECT_FALSE(ObjectExists(object));
  ::shm_unlink(("/" + object).c_str());
}

// The mutex handles kept between registry calls, at most this many.
constexpr long kKeptMutexBound = 16;

// args: base report accounts: looks up a key in `accounts` accounts without
// a log and reports how many of their mutex objects are there while it
// still runs, then the objects' names, a line each.
OX_CHILD_ROLE(lookups_without_log) {
  const int accounts = std::stoi(args[2]);
  std::vector<std::string> objects;
  for (int i = 0; i < accounts; ++i) {
    const std::u16string account = FreshAccount();
    objects.push_back(AccountMutexObject(account));
    if (Lookup(args[0], account) != 0) return 2;
  }
  std::size_t left = 0;
  std::string names;
  for (const std::string& object : objects) {
    left += ObjectExists(object);
    names += object + "\n";
  }
  return WriteWholeFile(FromUtf8String(args[1]),
                        std::to_string(left) + "\n" + names)
             ? 0
             : 3;
}

// What a process keeps of the accounts it used stays within a bound while
// it runs, and goes when it exits.
TEST(SharedObjectLifeTest, LookupsOfAccountsWithoutALogLeaveNoObject) {
  constexpr int kAccounts = 5000;
  const std::u16string base = MakeTempDir();
  ASSERT_FALSE(base.empty());
  const std::u16string report = base + u"/report";
  Child child = SpawnChild(
      "lookups_without_log",
      {ToUtf8String(base), ToUtf8String(report), std::to_string(kAccounts)});
  const int exit_code = WaitChild(child);
  std::string text;
  const bool reported = ReadWholeFile(report, &text);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end;
       (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  int left_after_exit = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    left_after_exit += ObjectExists(lines[i]);
    ::shm_unlink(("/" + lines[i]).c_str());
  }
  RemoveTree(base);
  ASSERT_EQ(exit_code, 0);
  ASSERT_TRUE(reported);
  ASSERT_EQ(lines.size(), std::size_t{kAccounts + 1});
  EXPECT_LE(std::stol(lines[0]), kKeptMutexBound) << "while it runs";
  EXPECT_EQ(left_after_exit, 0);
}

// A process that is its account's only user keeps the mutex object between
// its calls instead of making and removing it on each, and is no user of
// it in between: an opener then is alone, as after a close.
TEST(SharedObjectLifeTest, AccountMutexOfALoneCallerStaysBetweenItsCalls) {
  const std::u16string base = MakeTempDir();
  ASSERT_FALSE(base.empty());
  const std::u16string account = FreshAccount();
  const std::string object = AccountMutexObject(account);
  const std::string base_text = ToUtf8String(base);
  auto reserve = [&](const char* key) {
    return OX_MagicReservation(Ox(account).c_str(), Ox(key).c_str(), 1, 100,
                               Ox(base).c_str(), 1);
  };
  ASSERT_EQ(reserve("A"), 100);
  struct stat first;
  const bool there = ::stat(ShmPath(object).c_str(), &first) == 0;
  bool same_object = there, no_user = there;
  for (const char* key : {"A", "B", "A"}) {
    if (reserve(key) <= 0) same_object = false;
    struct stat info;
    same_object = same_object && ::stat(ShmPath(object).c_str(), &info) == 0 &&
                  info.st_ino == first.st_ino;
    const int fd = ::shm_open(("/" + object).c_str(), O_RDWR | O_CLOEXEC, 0);
    no_user = no_user && fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
  }
  ::shm_unlink(("/" + object).c_str());
  RemoveTree(base);
  EXPECT_TRUE(there) << "removed at the end of the call";
  EXPECT_TRUE(same_object) << "made anew by a later call";
  EXPECT_TRUE(no_user) << "the process still counts as a user between calls";
}

// args: base channel: opens side 1 and ends without OX_Close.
OX_CHILD_ROLE(open_and_exit) {
  return ExitCodeOf(Init(args[0], args[1]));
}

TEST(SharedObjectLifeTest, HostThatExitsWithoutClosingLeavesNoObject) {
  const std::u16string base = MakeTempDir();
  ASSERT_FALSE(base.empty());
  const std::string channel = ToUtf8String(UniqueName("shmexit"));
  Child child = SpawnChild("open_and_exit", {ToUtf8String(base), channel});
  const int exit_code = WaitChild(child);
  const bool region_left = ObjectExists(RegionObject(channel));
  const bool mutex_left = ObjectExists(MutexObject(channel));
  ::shm_unlink(("/" + RegionObject(channel)).c_str());
  ::shm_unlink(("/" + MutexObject(channel)).c_str());
  RemoveTree(base);
  EXPECT_EQ(ResultOf(exit_code), 1);
  EXPECT_FALSE(region_left);
  EXPECT_FALSE(mutex_left);
}

// A child forked without exec shares its parent's descriptors and their
// locks; its exit must not give up the parent's use of the objects.
TEST(SharedObjectLifeTest, ForkedChildThatExitsLeavesTheParentsObjects) {
  const std::u16string base = MakeTempDir();
  ASSERT_FALSE(base.empty());
  const std::string channel = ToUtf8String(UniqueName("shmfork"));
  ASSERT_EQ(Init(ToUtf8String(base), channel), 1);
  const pid_t pid = ::fork();
  if (pid == 0) std::exit(0);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(ObjectExists(RegionObject(channel)));
  EXPECT_TRUE(ObjectExists(MutexObject(channel)));
  EXPECT_EQ(Publish(1, 1), 1);
  OX_Close();
  EXPECT_FALSE(ObjectExists(RegionObject(channel)));
  EXPECT_FALSE(ObjectExists(MutexObject(channel)));
  ::shm_unlink(("/" + RegionObject(channel)).c_str());
  ::shm_unlink(("/" + MutexObject(channel)).c_str());
  RemoveTree(base);
}

}  // namespace
}  // namespace oravex_test
