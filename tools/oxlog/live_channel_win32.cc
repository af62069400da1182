// Windows: the region is the mapping "Local\VYN10_MAP_<channel>" of the
// caller's session, opened for reading only. Whether a ready marker is held
// shows only to an open that the holder's own open would then be refused
// by, so it is not probed.
#include <windows.h>

#include "channel/channel_names.h"
#include "live_channel.h"
#include "output.h"

namespace oxlog {

RegionView::~RegionView() {
  if (state_ != nullptr) ::UnmapViewOfFile(state_);
  if (mapping_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(mapping_));
}

RegionStatus RegionView::Open(const std::u16string& channel) {
  std::u16string name = oravex::RegionName(channel);
  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, /*bInheritHandle=*/FALSE,
                                      reinterpret_cast<LPCWSTR>(name.c_str()));
  if (mapping == nullptr) {
    const DWORD error = ::GetLastError();
    reason_ = OsReason(error);
    return error == ERROR_FILE_NOT_FOUND ? RegionStatus::kNotFound
                                         : RegionStatus::kFailed;
  }
  mapping_ = reinterpret_cast<std::intptr_t>(mapping);
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, /*dwFileOffsetHigh=*/0,
                               /*dwFileOffsetLow=*/0, oravex::kChannelStateSize);
  if (view == nullptr) {
    reason_ = OsReason(::GetLastError());
    return RegionStatus::kTooSmall;
  }
  state_ = static_cast<const oravex::ChannelState*>(view);
  return RegionStatus::kOk;
}

MarkerState ProbeMarker(const std::u16string&) { return MarkerState::kUnknown; }

}  // namespace oxlog
