// Every name that a channel gives its files and kernel objects, for the
// library and for oxlog, which finds them by the same names.
//
//   <base>/VYN703_<channel>/events.wal     the event log
//   <base>/VYN703_<channel>/side<N>.lease  held while side N is open
//   <base>/VYN703_<channel>/side<N>.ready  held while side N is ready
//   Global\VYN703_LOCK_<channel>           the channel mutex
//   Local\VYN10_MAP_<channel>              the shared region
//
// Kernel-object names carry their Windows namespace; the POSIX layer maps
// it to a leading '/'. Other processes find a channel by these names, so
// they never change. A channel's name is 1 to 32 of A-Z a-z 0-9 - _, which
// keeps every one of these names a valid file and object name.
#ifndef ORAVEX_CHANNEL_CHANNEL_NAMES_H_
#define ORAVEX_CHANNEL_CHANNEL_NAMES_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace oravex {

inline constexpr std::size_t kMaxChannelUnits = 32;

constexpr bool IsChannelNameUnit(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') ||
         (unit >= u'0' && unit <= u'9') || unit == u'-' || unit == u'_';
}

constexpr bool ChannelNameIsValid(std::u16string_view channel) {
  if (channel.empty() || channel.size() > kMaxChannelUnits) return false;
  for (char16_t unit : channel) {
    if (!IsChannelNameUnit(unit)) return false;
  }
  return true;
}

inline constexpr char16_t kChannelDirPrefix[] = u"VYN703_";
inline constexpr char16_t kEventLogName[] = u"events.wal";
inline constexpr char16_t kSideFilePrefix[] = u"side";
inline constexpr char16_t kLeaseSuffix[] = u".lease";
inline constexpr char16_t kReadySuffix[] = u".ready";

inline constexpr char16_t kChannelMutexNamespace[] = u"Global\\";
inline constexpr char16_t kChannelMutexPrefix[] = u"VYN703_LOCK_";
inline constexpr char16_t kRegionNamespace[] = u"Local\\";
inline constexpr char16_t kRegionPrefix[] = u"VYN10_MAP_";

// The channel directory's own name, inside the base directory.
inline std::u16string ChannelDirName(std::u16string_view channel) {
  return kChannelDirPrefix + std::u16string(channel);
}

// "side<N>" + suffix, N being 1 or 2.
inline std::u16string SideFileName(int side, std::u16string_view suffix) {
  std::u16string name = kSideFilePrefix;
  name += static_cast<char16_t>(u'0' + side);
  name += suffix;
  return name;
}

inline std::u16string ChannelMutexName(std::u16string_view channel) {
  return kChannelMutexNamespace + (kChannelMutexPrefix + std::u16string(channel));
}

inline std::u16string RegionName(std::u16string_view channel) {
  return kRegionNamespace + (kRegionPrefix + std::u16string(channel));
}

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_CHANNEL_NAMES_H_
