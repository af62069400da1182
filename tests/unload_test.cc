// A host that loads the library at run time, opens a side, makes a registry
// call and unloads the library without closing: the unload gives the side
// up, so nothing of the library stays loaded and another process opens the
// side again, while the host lives on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "oravex.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/ox_text.h"
#include "support/shared_library.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using InitFunction = std::int32_t (*)(const OX_CHAR*, std::int32_t,
                                      const OX_CHAR*, const OX_CHAR*);
using ReservationFunction = std::int32_t (*)(const OX_CHAR*, const OX_CHAR*,
                                             std::int64_t, std::int32_t,
                                             const OX_CHAR*, std::int32_t);

// args: base channel prefix. Loads the shared build, opens side 1, reserves
// one key, unloads, and writes to "<prefix>.unloaded" whether the library
// is still loaded; then waits for "<prefix>.exit" before it ends.
OX_CHILD_ROLE(load_call_unload) {
  const std::u16string base = FromUtf8String(args[0]);
  const std::u16string prefix = FromUtf8String(args[2]);
  SharedLibrary library;
  if (!library.Load()) return 90;
  auto init = reinterpret_cast<InitFunction>(library.Export("OX_Init"));
  auto reserve =
      reinterpret_cast<ReservationFunction>(library.Export("OX_MagicReservation"));
  if (init == nullptr || reserve == nullptr) return 91;
  const std::int32_t opened =
      init(Ox(FromUtf8String(args[1])).c_str(), 1, Ox("desk-1").c_str(),
           Ox(base).c_str());
  const std::int32_t reserved =
      reserve(Ox(UniqueAccount()).c_str(), Ox("key").c_str(), 1, 7,
              Ox(base).c_str(), 1);
  library.Unload();
  WriteWholeFile(prefix + u".unloaded",
                 std::to_string(opened) + " " + std::to_string(reserved) +
                     " " + (SharedLibrary::IsLoaded() ? "loaded" : "gone"));
  WaitForPath(prefix + u".exit", 60000);
  // Without exit handlers: the few objects that the library makes once and
  // never destroys (a call may still run at exit) went with the unload, and
  // a leak check at exit would count them.
  std::_Exit(0);
}

TEST_F(ChannelTest, UnloadingTheLibraryGivesUpTheSide) {
  const std::u16string prefix =
      base_ + oravex::kPathSeparator + UniqueName("unload");
  Child host = SpawnChild("load_call_unload",
                          {ToUtf8String(base_), ToUtf8String(channel_),
                           ToUtf8String(prefix)});
  const bool unloaded = WaitForPath(prefix + u".unloaded", 60000);
  std::string report;
  const bool read = ReadWholeFile(prefix + u".unloaded", &report);
  // While the host still runs: its side is free again.
  const std::int32_t reopened = Open(1);
  OX_Close();
  WriteWholeFile(prefix + u".exit", "");
  EXPECT_EQ(WaitChild(host), 0);
  ASSERT_TRUE(unloaded && read);
  EXPECT_EQ(report, "1 7 gone");
  EXPECT_EQ(reopened, 2);
}

}  // namespace
}  // namespace oravex_test
