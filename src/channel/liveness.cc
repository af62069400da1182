// OX_Ready and OX_Info: the side's ready marker, held exclusively until
// OX_Close, and what a side can learn of the channel and its peer.
#include "channel/channel_names.h"
#include "channel/log_transaction.h"
#include "common/result_codes.h"
#include "oravex.h"

namespace oravex {
namespace {

Outcome TakeReadyMarker(SideContext& context) {
  if (context.ready_file.is_open()) return Answer(kDone);
  bool created = false;
  if (platform::OpenFile(SideFilePath(context, context.side, kReadySuffix).c_str(),
                         FilePurpose::kLease, FileDisposition::kOpenAlways,
                         context.ready_file.out(),
                         &created) != PlatformStatus::kOk) {
    return Stop(kBusy);
  }
  return Answer(kDone);
}

// The peer is ready exactly while something holds its marker exclusively.
// Runs with the channel mutex held, as the peer's OX_Ready does, so this
// brief open never makes the peer's exclusive open fail.
bool ProbePeerReady(const SideContext& context) {
  UniqueFile probe;
  bool created = false;
  PlatformStatus status = platform::OpenFile(
      SideFilePath(context, PeerOf(context.side), kReadySuffix).c_str(),
      FilePurpose::kProbe, FileDisposition::kOpenExisting, probe.out(),
      &created);
  return status == PlatformStatus::kSharingViolation;
}

}  // namespace
}  // namespace oravex

using namespace oravex;

extern "C" OX_API std::int32_t OX_Ready(void) {
  return WithChannelLock<std::int32_t>([](SideContext& context) {
    return static_cast<std::int32_t>(RunTransaction(
        context, [&](ChannelState&, LogTransaction&) {
          return TakeReadyMarker(context);
        }));
  });
}

extern "C" OX_API std::int32_t OX_Info(std::int64_t* out_log_stamp,
                                       std::int64_t* out_region_stamp,
                                       std::int64_t* out_last_pub_seq,
                                       std::int32_t* out_peer_ready) {
  return WithChannelLock<std::int32_t>([&](SideContext& context) {
    if (out_log_stamp == nullptr || out_region_stamp == nullptr ||
        out_last_pub_seq == nullptr || out_peer_ready == nullptr) {
      return kInvalidArgument;
    }
    return static_cast<std::int32_t>(RunTransaction(
        context, [&](ChannelState& state, LogTransaction&) {
          // The probe first: it may run out of memory, and the outputs are
          // written only when the call succeeds.
          const bool peer_ready = ProbePeerReady(context);
          *out_log_stamp = state.log_stamp;
          *out_region_stamp = state.region_stamp;
          *out_last_pub_seq = state.last_pub_seq;
          *out_peer_ready = peer_ready ? 1 : 0;
          return Answer(kDone);
        }));
  });
}
