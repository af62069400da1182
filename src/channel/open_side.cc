// OX_Init, OX_Close and OX_Protocol: opening and releasing the process's
// side of a channel.
#include <string>

#include "channel/channel_names.h"
#include "channel/copy_settings.h"
#include "channel/log_transaction.h"
#include "common/result_codes.h"
#include "common/text16.h"
#include "oravex.h"

namespace oravex {
namespace {

// One unit of the slot stays zero as the terminator; a log transaction refuses a region whose
// identity fills its slot.
constexpr std::size_t kMaxIdentityUnits = kIdentityUnits - 1;

// At most one unit past the longest name, which the rule then refuses.
std::u16string ChannelText(const OX_CHAR* channel) {
  // A null channel becomes an empty name, so the name check in OpenSide judges it like any other.
  if (channel == nullptr) return std::u16string();
  return CopyText(channel, BoundedLength(channel, kMaxChannelUnits));
}

bool IdentityIsValid(const OX_CHAR* identity) {
  if (identity == nullptr) return false;
  // The count stops one unit past the limit, so an over-long identity yields kMaxIdentityUnits + 1
  // and fails the upper test.
  std::size_t length = BoundedLength(identity, kMaxIdentityUnits);
  return length >= 1 && length <= kMaxIdentityUnits;
}

// Creates the directory without looking for it first, so two processes opening at once both
// succeed.
bool DirectoryIsThere(const std::u16string& path, DirectoryOwner owner) {
  PlatformStatus status = platform::MakeDirectory(path.c_str(), owner);
  return status == PlatformStatus::kOk ||
         status == PlatformStatus::kAlreadyExists;
}

// Copies the text out of shared memory; the length is bounded by the slot, so a lost terminator
// cannot carry the read past it.
std::u16string RegionIdentity(const ChannelState& state, int side) {
  const char16_t* slot = state.identity[side];
  return std::u16string(slot, FieldLength(slot, kIdentityUnits));
}

// Under the channel mutex, with the region caught up with the log: checks
// the copy settings against the peer, then re-attaches or registers.
Outcome RegisterOrReattach(ChannelState& state, LogTransaction& transaction,
                           SideContext& context,
                           const std::u16string& identity) {
  // Stop also records the code as the channel's fault, so malformed settings fail later
  // transactions on this region too, unlike the wrong identity answered below.
  std::int32_t own_settings = ParseCopySettings(identity);
  if (own_settings == kMalformedCopySettings) return Stop(kIdentityConflict);
  int side = context.side;
  int peer = PeerOf(side);
  // The first side to register has no peer to compare with; the second one makes the comparison.
  if (IsRegistered(state, peer) &&
      ParseCopySettings(RegionIdentity(state, peer)) != own_settings) {
    return Stop(kIdentityConflict);
  }
  // Re-attaching appends nothing: the registration is already in the log and was replayed into the
  // region.
  if (IsRegistered(state, side)) {
    // A wrong identity is refused without disturbing the channel.
    return Answer(RegionIdentity(state, side) == identity ? kReattached
                                                          : kIdentityConflict);
  }
  LogRecord record{};
  record.kind = static_cast<std::int32_t>(RecordKind::kRegistration);
  record.side = side;
  // copy() adds no terminator; the zeroed record supplies it, since OpenSide admits at most
  // kMaxIdentityUnits units.
  identity.copy(record.identity, identity.size());
  std::int32_t appended = AppendRecord(transaction, context, record);
  return appended == kDone ? Answer(kDone) : Stop(appended);
}

// Releases what a failed opening took on every exit, an exception's
// included, unless the side opened.
class SideOpening {
 public:
  explicit SideOpening(SideContext& context) : context_(&context) {}
  SideOpening(const SideOpening&) = delete;
  SideOpening& operator=(const SideOpening&) = delete;
  ~SideOpening() {
    if (context_ != nullptr) ReleaseSide(*context_);
  }
  // Without this call the destructor releases the side.
  void Keep() { context_ = nullptr; }

 private:
  SideContext* context_;
};

// Takes the lease, the mutex and the region in that order, then registers in a transaction that
// needs all three. Early returns release nothing here, because the caller's SideOpening does.
std::int32_t OpenSide(SideContext& context, const OX_CHAR* channel,
                      std::int32_t side, const OX_CHAR* identity,
                      const OX_CHAR* base_dir) {
  std::u16string channel_name = ChannelText(channel);
  if (!ChannelNameIsValid(channel_name) || (side != 1 && side != 2) ||
      !IdentityIsValid(identity) || base_dir == nullptr || base_dir[0] == 0) {
    return kInvalidArgument;
  }
  std::u16string identity_text =
      CopyText(identity, BoundedLength(identity, kMaxIdentityUnits));
  std::u16string base = CopyText(base_dir, TextLength(base_dir));

  context.channel_dir = base + kPathSeparator + ChannelDirName(channel_name);
  // The base comes first, because the channel's directory is created inside it.
  if (!DirectoryIsThere(base, DirectoryOwner::kHost) ||
      !DirectoryIsThere(context.channel_dir, DirectoryOwner::kLibrary)) {
    return kIoFailure;
  }
  bool created = false;
  if (platform::OpenFile(SideFilePath(context, side, kLeaseSuffix).c_str(),
                         FilePurpose::kLease, FileDisposition::kOpenAlways,
                         context.lease_file.out(),
                         &created) != PlatformStatus::kOk) {
    return kBusy;  // as a rule, another process holds this side
  }
  // Set before the transaction, since RegisterOrReattach reads the side from the context.
  context.side = side;
  std::u16string mutex_name = ChannelMutexName(channel_name);
  if (platform::CreateNamedMutex(mutex_name.c_str(),
                                 context.channel_mutex.out()) !=
      PlatformStatus::kOk) {
    return kMutexFailure;
  }
  std::u16string mapping_name = RegionName(channel_name);
  // Mapping is tried only once the region exists; either failure gives the same code.
  if (platform::CreateSharedRegion(mapping_name.c_str(), kChannelStateSize,
                                   context.region_mapping.out()) !=
          PlatformStatus::kOk ||
      context.region_view.Map(context.region_mapping.get(),
                              kChannelStateSize) != PlatformStatus::kOk) {
    return kIoFailure;
  }
  // Capturing by reference is sound because RunTransaction calls the operation before it returns.
  return static_cast<std::int32_t>(RunTransaction(
      context, [&](ChannelState& state, LogTransaction& transaction) {
        return RegisterOrReattach(state, transaction, context, identity_text);
      }));
}

}  // namespace
}  // namespace oravex

using namespace oravex;

extern "C" OX_API std::int32_t OX_Init(const OX_CHAR* channel,
                                       std::int32_t side,
                                       const OX_CHAR* identity,
                                       const OX_CHAR* base_dir) {
  return WithChannelLock<std::int32_t>([&](SideContext& context) {
    // A side already open stays open, whatever the arguments.
    if (context.region_view.is_mapped() || context.lease_file.is_open()) {
      return kBusy;
    }
    // Constructed only after the busy test: a guard made earlier would release the side that is
    // already open.
    SideOpening opening(context);
    const std::int32_t result =
        OpenSide(context, channel, side, identity, base_dir);
    // A negative result leaves the guard armed, so a refused identity also gives back the lease,
    // and a later OX_Init can try again.
    if (result >= 0) opening.Keep();
    return result;
  });
}

extern "C" OX_API void OX_Close(void) {
  WithChannelLock<int>([](SideContext& context) {
    ReleaseSide(context);
    return 0;
  });
}

// Takes no lock and reads no context, so it can be called before OX_Init.
extern "C" OX_API std::int32_t OX_Protocol(void) { return kProtocolVersion; }
