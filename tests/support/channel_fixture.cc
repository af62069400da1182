/*
 * Forwards test calls to the channel exports and reaches the same channel from outside them,
 * through its mapped region and its files on disk. SetUp picks a base directory and channel name,
 * and Open and the path helpers derive everything from those two, so they mean nothing before
 * SetUp has run. Region reads the side opened in this process, while RegionUser holds a mapping of
 * its own.
 */
#include "support/channel_fixture.h"

#include <cstring>

#include "channel/side_context.h"
#include "common/text16.h"
#include "platform/platform.h"
#include "support/test_os.h"

namespace oravex_test {

using oravex::LogRecord;
using oravex::RecordKind;

std::int64_t Publish(int side, std::int64_t origin_seq, const Item& item) {
  return OX_Publish(side, origin_seq, item.subject_id, item.direction,
                    item.value1, item.value2, item.value3, item.value4,
                    item.value5, item.value6);
}

std::int64_t PublicationKnown(int side, std::int64_t origin_seq,
                              const Item& item) {
  return OX_PublicationKnown(side, origin_seq, item.subject_id, item.direction,
                             item.value1, item.value2, item.value3,
                             item.value4, item.value5, item.value6);
}

// The export writes straight into the caller's Polled, so a field it leaves alone keeps its
// earlier value, -99 in a fresh one.
std::int32_t Poll(int side, std::int64_t after, Polled* p) {
  return OX_Poll(side, after, &p->pub_seq, &p->side, &p->subject_id,
                 &p->direction, &p->values[0], &p->values[1], &p->values[2],
                 &p->values[3], &p->values[4], &p->values[5]);
}

// Borrowed from the side context; do not keep the pointer across OX_Close.
const oravex::ChannelState* Region() {
  return oravex::TheSideContext().region_view.get();
}

bool RegionUser::Open(const std::u16string& channel) {
  std::u16string name = u"Local\\VYN10_MAP_" + channel;
  // The view is mapped only if the region was obtained, since && stops at the first failure.
  return oravex::NativePlatform().create_shared_region(
             name.c_str(), oravex::kChannelStateSize, mapping_.out()) ==
             oravex::PlatformStatus::kOk &&
         view_.Map(mapping_.get(), oravex::kChannelStateSize) ==
             oravex::PlatformStatus::kOk;
}

void RegionUser::Close() {
  // The view goes first because it lies on the mapping.
  view_.Unmap();
  mapping_.Close();
}

void ChannelTest::SetUp() {
  base_ = MakeTempDir();
  channel_ = UniqueName("ch");
}

void ChannelTest::TearDown() {
  // Close before removing the tree, as an open side works with files inside it.
  OX_Close();
  RemoveTree(base_);
}

std::int32_t ChannelTest::Open(int side, const std::u16string& identity) {
  return OX_Init(Ox(channel_).c_str(), side, Ox(identity).c_str(),
                 Ox(base_).c_str());
}

std::u16string ChannelTest::ChannelDir() const {
  return base_ + oravex::kPathSeparator + u"VYN703_" + channel_;
}

std::u16string ChannelTest::LogPath() const {
  return ChannelDir() + oravex::kPathSeparator + u"events.wal";
}

std::u16string ChannelTest::SideFile(int side, const char* suffix) const {
  // Adding to '0' gives one digit, so side must be 0 to 9.
  return ChannelDir() + oravex::kPathSeparator + u"side" +
         static_cast<char16_t>(u'0' + side) + U16(suffix);
}

std::int64_t ChannelTest::LogSize() const { return FileSizeOf(LogPath()); }

std::string ChannelTest::LogBytes() const {
  std::string bytes;
  ReadWholeFile(LogPath(), &bytes);
  return bytes;
}

bool WaitForPath(const std::u16string& path, std::uint32_t timeout_ms) {
  // Checks before sleeping, so a timeout of 0 still looks once; 25 checks at 0, 10 and 20, then
  // gives up after about 30 ms.
  for (std::uint32_t waited = 0; waited <= timeout_ms; waited += 10) {
    if (PathExists(path)) return true;
    SleepMs(10);
  }
  return false;
}

std::string ToUtf8String(const std::u16string& text) {
  std::string out;
  oravex::ToUtf8(text, &out);
  return out;
}

std::u16string FromUtf8String(const std::string& text) {
  std::u16string out;
  oravex::ToUtf16(text, &out);
  return out;
}

}  // namespace oravex_test
