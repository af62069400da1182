// A channel's or the registry's directory that another local user could
// change, found in a shared base directory (mode 1777, like /tmp): given to
// another user, open to group or others for writing, or a link. The call
// fails with -1 and neither writes into it nor into the file a name in it
// stands for, here a hard link to a root-owned file. Needs root, to give a
// directory to another user and to link another user's file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "oravex.h"
#include "reservation/reservation_format.h"
#include "support/channel_fixture.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

// One account per test process: the tests of a suite run in parallel.
const std::u16string& Account() {
  static const std::u16string account = UniqueAccount();
  return account;
}
// Not this process's user: the usual "nobody".
constexpr uid_t kOtherUser = 65534;

enum class Service { kChannel, kRegistry };
enum class Foreign { kOtherUsers, kGroupWritable, kWorldWritable, kLink };

struct ForeignCase {
  std::string label;
  Service service;
  Foreign foreign;
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.label; }

class ForeignDirectoryTest : public ChannelTest,
                             public ::testing::WithParamInterface<ForeignCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to give a directory to another user";
    }
    ChannelTest::SetUp();
    ASSERT_EQ(::chmod(Native(base_).c_str(), 01777), 0);
  }
  static std::string Native(const std::u16string& path) {
    return ToUtf8String(path);
  }
  std::string Base() const { return Native(base_); }
  // The library's directory and the name in it that it opens to write.
  std::string Directory(Service service) const {
    return service == Service::kChannel ? Native(ChannelDir())
                                        : Base() + "/MagicReservations";
  }
  std::string LogName(Service service) const {
    if (service == Service::kChannel) return "events.wal";
    oravex::Digest digest;
    EXPECT_TRUE(oravex::HashText(Account(), &digest));
    return ToUtf8String(oravex::ToLowerHex(digest)) + ".wal";
  }
  // Makes the directory as `foreign` says, with the log's name in it a
  // hard link to `target`.
  void Plant(Service service, Foreign foreign, const std::string& target) {
    const std::string directory = Directory(service);
    const std::string real =
        foreign == Foreign::kLink ? Base() + "/elsewhere" : directory;
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::link(target.c_str(), (real + "/" + LogName(service)).c_str()),
              0);
    switch (foreign) {
      case Foreign::kOtherUsers:
        ASSERT_EQ(::chown(real.c_str(), kOtherUser, kOtherUser), 0);
        break;
      case Foreign::kGroupWritable:
        ASSERT_EQ(::chmod(real.c_str(), 0770), 0);
        break;
      case Foreign::kWorldWritable:
        ASSERT_EQ(::chmod(real.c_str(), 01777), 0);
        break;
      case Foreign::kLink:
        ASSERT_EQ(::symlink(real.c_str(), directory.c_str()), 0);
        break;
    }
  }
  std::int32_t Call(Service service) {
    if (service == Service::kChannel) return Open(1);
    return OX_MagicReservation(Ox(Account()).c_str(), Ox(u"key").c_str(),
                               1, 100, Ox(base_).c_str(), 1);
  }
};

TEST_P(ForeignDirectoryTest, CallFailsAndWritesNothingThere) {
  const ForeignCase& c = GetParam();
  // Root's own file, empty, as a log not yet begun would be.
  const std::string target = Base() + "/root_owned";
  ASSERT_TRUE(WriteWholeFile(FromUtf8String(target), ""));
  ASSERT_NO_FATAL_FAILURE(Plant(c.service, c.foreign, target));

  EXPECT_EQ(Call(c.service), OX_E_IO);
  EXPECT_EQ(FileSizeOf(FromUtf8String(target)), 0);
  // Not even a lease or marker of the library's own is made there.
  struct stat info;
  const std::string directory = Directory(c.service);
  EXPECT_NE(::stat((directory + "/side1.lease").c_str(), &info), 0);
}

std::vector<ForeignCase> ForeignCases() {
  const std::pair<const char*, Service> services[] = {
      {"Channel", Service::kChannel}, {"Registry", Service::kRegistry}};
  const std::pair<const char*, Foreign> foreigns[] = {
      {"OtherUsers", Foreign::kOtherUsers},
      {"GroupWritable", Foreign::kGroupWritable},
      {"WorldWritable", Foreign::kWorldWritable},
      {"Link", Foreign::kLink},
  };
  std::vector<ForeignCase> cases;
  for (const auto& service : services) {
    for (const auto& foreign : foreigns) {
      cases.push_back({std::string(service.first) + foreign.first,
                       service.second, foreign.second});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignDirectoryTest,
                         ::testing::ValuesIn(ForeignCases()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace oravex_test
