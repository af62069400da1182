/*
 * Replaces a channel's event log with a fresh one that holds a later stamp and the sides'
 * registrations, while the old log stays under an archive name. RenewLog first takes both leases
 * and looks for users of the shared region, and only then reads the log, so the state it judges is
 * not changed by a host opening a side meanwhile. The log must be valid and fully acknowledged by
 * both sides before SwapInLog touches any name. Helpers write the status and reasons into the one
 * RenewReport that RenewLog returns. Arrays by side have three entries, and entry 0 is unused.
 */
#include "renew.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "channel/channel_names.h"
#include "channel/log_format.h"
#include "common/time_stamp.h"
#include "live_channel.h"
#include "log_check.h"
#include "log_file.h"
#include "output.h"
#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "shm_objects.h"

namespace oxlog {
namespace {

using oravex::PlatformStatus;
namespace platform = oravex::platform;

std::u16string Decimal(std::int64_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Adds a separator without looking, so `folder` must not end with one.
std::u16string InFolder(const std::u16string& folder,
                        const std::u16string& name) {
  return folder + oravex::kPathSeparator + name;
}

// Returns false so that a check can record its refusal and fail in one statement.
bool Refuse(RenewReport* report, std::string reason) {
  report->status = RenewStatus::kRefused;
  report->reasons.push_back(std::move(reason));
  return false;
}

// Takes the lease of `side` as OX_Init does: an exclusive open that any
// host's OX_Init of that side refuses with -5 while it is held.
bool TakeLease(const std::u16string& folder, int side,
               oravex::UniqueFile* lease, RenewReport* report) {
  const std::u16string path =
      InFolder(folder, oravex::SideFileName(side, oravex::kLeaseSuffix));
  bool created = false;
  if (platform::OpenFile(path.c_str(), oravex::FilePurpose::kLease,
                         oravex::FileDisposition::kOpenAlways, lease->out(),
                         &created) == PlatformStatus::kOk) {
    return true;
  }
  return Refuse(report, "side " + std::to_string(side) +
                            " is open in a host (its lease is held): close "
                            "it first");
}

// The leases lie in one channel folder, while the region goes by channel name alone, so this also
// finds a host that works under another base directory.
bool NoRegionUsers(const std::u16string& channel, RenewReport* report) {
  RegionView view;
  switch (view.Open(channel)) {
    case RegionStatus::kNotFound:
      return true;
    case RegionStatus::kOk:
    case RegionStatus::kTooSmall:
      // A region that exists, even one too small to use, blocks the renewal only while some
      // process uses it; a leftover one does not.
      if (!RegionHasUsers(channel)) return true;
      return Refuse(report,
                    "a process has the channel's shared region open (a host "
                    "of this channel name under another base directory, or "
                    "one that is closing): wait until it ends");
    case RegionStatus::kFailed:
      break;
  }
  return Refuse(report,
                "cannot tell whether a process uses the channel's region: " +
                    view.reason());
}

// Whether `a` and `b` name one file.
bool SameFile(const std::u16string& a, const std::u16string& b) {
  // Both files stay open until the identities are compared, so neither identity can pass to
  // another file in between. Two hard links to one file compare equal. A failed open or query
  // gives false, which RenewLog takes as a different file, and refuses.
  oravex::UniqueFile first, second;
  bool created = false;
  oravex::FileIdentity one, two;
  return platform::OpenFile(a.c_str(), oravex::FilePurpose::kRead,
                            oravex::FileDisposition::kOpenExisting, first.out(),
                            &created) == PlatformStatus::kOk &&
         platform::OpenFile(b.c_str(), oravex::FilePurpose::kRead,
                            oravex::FileDisposition::kOpenExisting,
                            second.out(), &created) == PlatformStatus::kOk &&
         platform::GetFileIdentity(first.get(), &one) == PlatformStatus::kOk &&
         platform::GetFileIdentity(second.get(), &two) == PlatformStatus::kOk &&
         one == two;
}

// Every publication acknowledged by both sides, or what is missing.
bool AllAcknowledged(const oravex::ChannelState& state, RenewReport* report) {
  for (int side = 1; side <= 2; ++side) {
    // With last_pub_seq 10 and acked_seq 10 and 7, side 1 is skipped and side 2 is reported as
    // pending 8 to 10. The loop goes on after a find, so the report covers both sides.
    if (state.acked_seq[side] >= state.last_pub_seq) continue;
    PendingAcks pending;
    pending.side = side;
    pending.first = state.acked_seq[side] + 1;
    pending.last = state.last_pub_seq;
    // Every unacknowledged item is still in its ring slot.
    for (std::int64_t seq = pending.first; seq <= pending.last; ++seq) {
      const std::int32_t publisher = oravex::RingSlot(state, seq).side;
      // The side read from the slot is used as an index, so other values are not counted.
      if (publisher == 1 || publisher == 2) ++pending.from_side[publisher];
    }
    report->pending.push_back(pending);
  }
  if (report->pending.empty()) return true;
  // No reason text is added here: the details are in report->pending.
  report->status = RenewStatus::kRefused;
  return false;
}

}  // namespace

// Named after the old log's stamp, so a repeated renewal of the same log arrives at the same name
// and can recognize its own earlier link.
std::u16string ArchiveName(const std::u16string& channel_dir,
                           std::int64_t stamp) {
  return InFolder(channel_dir, u"events-archive-" + Decimal(stamp) + u".wal");
}

std::string NewLogBytes(std::int64_t new_stamp,
                        const std::u16string identity[3]) {
  oravex::LogHeader header{};
  header.signature = oravex::kChannelSignature;
  header.log_stamp = new_stamp;
  header.format_version = oravex::kLogFormatVersion;
  header.header_size = static_cast<std::uint32_t>(oravex::kLogHeaderSize);
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  std::int64_t record_no = 0;
  for (int side = 1; side <= 2; ++side) {
    // A side that never registered gets no record, and numbering stays without gaps: if only side
    // 2 has an identity, its record is number 1.
    if (identity[side].empty()) continue;
    std::unique_ptr<oravex::LogRecord> record(new oravex::LogRecord);
    // Zeroes the whole record, so unused fields have fixed values in the file. It also supplies
    // the terminator after the identity, which is copied without one and must be shorter than its
    // field.
    std::memset(record.get(), 0, sizeof *record);
    record->record_no = ++record_no;
    record->kind = static_cast<std::int32_t>(oravex::RecordKind::kRegistration);
    record->side = side;
    std::memcpy(record->identity, identity[side].data(),
                identity[side].size() * sizeof(char16_t));
    // Computed last, once the other fields are set; a field changed after this would make the
    // record invalid.
    record->checksum = oravex::RecordChecksum(*record);
    bytes.append(reinterpret_cast<const char*>(record.get()), sizeof *record);
  }
  return bytes;
}

// The order keeps a complete log under paths.log at each step: the new log is finished under its
// staging name, the old one gets its second name, and only then does the rename replace the first.
// A failure before the rename leaves the old log in use.
bool SwapInLog(const SwapPaths& paths, const std::string& bytes,
               bool archive_made, const SwapSteps& steps,
               RenewReport* report) {
  auto fail = [report](std::string reason) {
    report->status = RenewStatus::kFailed;
    report->reasons.push_back(std::move(reason));
    return false;
  };
  // The new log, whole and flushed, under its own name first.
  oravex::UniqueFile staging;
  std::uint32_t written = 0;
  if (platform::CreateTemporaryFile(paths.staging.c_str(), staging.out()) !=
          PlatformStatus::kOk ||
      bytes.size() > UINT32_MAX ||
      platform::WriteFile(staging.get(), bytes.data(),
                          static_cast<std::uint32_t>(bytes.size()),
                          &written) != PlatformStatus::kOk ||
      written != bytes.size() ||
      platform::FlushFile(staging.get()) != PlatformStatus::kOk ||
      platform::PlaceFile(staging.get(), paths.staging.c_str()) !=
          PlatformStatus::kOk) {
    return fail("cannot write the new log " + PrintableUtf8(paths.staging) +
                ": " + OsReason(platform::LastError()));
  }
  // Closed before the rename, since Windows can refuse to rename a file that is still open.
  staging.Close();
  std::string reason;
  // An archive link left by an earlier run is used as it is; making it again would meet the
  // existing name.
  if (!archive_made &&
      !steps.link_file(paths.log, paths.archive, &reason)) {
    return fail("cannot give the old log the name " +
                PrintableUtf8(paths.archive) + ": " + reason);
  }
  report->archived = true;
  // The archive name must be on disk before the rename. Otherwise a crash could keep the rename
  // but lose the link, and with it the old log's last name.
  if (!steps.flush_folder(paths.folder, &reason)) {
    return fail("cannot flush " + PrintableUtf8(paths.folder) + ": " + reason);
  }
  if (!steps.rename_over(paths.staging, paths.log, &reason)) {
    return fail("cannot rename the new log over " + PrintableUtf8(paths.log) +
                ": " + reason);
  }
  if (!steps.flush_folder(paths.folder, &reason)) {
    return fail("the new log is in place, but " + PrintableUtf8(paths.folder) +
                " could not be flushed, so a crash may still bring the old "
                "one back: " + reason);
  }
  report->status = RenewStatus::kRenewed;
  return true;
}

RenewReport RenewLog(const std::u16string& base, const std::u16string& channel,
                     const SwapSteps& steps) {
  RenewReport report;
  // Adds a separator only where one is needed: "/d" and "/d/" both lead to "/d/" plus the
  // channel's folder name, and an empty base gives a relative path.
  const std::u16string folder =
      base + (base.empty() || base.back() == oravex::kPathSeparator
                  ? u""
                  : std::u16string(1, oravex::kPathSeparator)) +
      oravex::ChannelDirName(channel);
  report.log_path = InFolder(folder, oravex::kEventLogName);
  std::string reason;
  if (KindOfPath(folder, &reason) != PathKind::kFolder ||
      KindOfPath(report.log_path, &reason) != PathKind::kOther) {
    report.status = RenewStatus::kMissing;
    report.reasons.push_back("no channel log " +
                             PrintableUtf8(report.log_path));
    return report;
  }
  // Held until the end, so that no host opens a side meanwhile.
  oravex::UniqueFile leases[3];
  // The checks stop at the first refusal, and a lease already taken is released when `leases` goes
  // out of scope on return.
  if (!TakeLease(folder, 1, &leases[1], &report) ||
      !TakeLease(folder, 2, &leases[2], &report) ||
      !NoRegionUsers(channel, &report)) {
    return report;
  }
  CheckReport check = CheckLog(report.log_path, {});
  if (!check.readable) {
    report.status = RenewStatus::kFailed;
    report.reasons.push_back("cannot read " + PrintableUtf8(report.log_path) +
                             ": " + check.reason);
    return report;
  }
  if (!check.valid) {
    Refuse(&report, "the log is invalid (" +
                        (check.bad_record > 0
                             ? "record " + std::to_string(check.bad_record) +
                                   ": "
                             : std::string()) +
                        check.rule + "): verify and mend it first");
    return report;
  }
  // Refers into `check`, which must therefore live as long as `state` is used.
  const oravex::ChannelState& state = *check.state;
  report.old_stamp = state.log_stamp;
  report.old_records = check.valid_records;
  report.last_pub_seq = state.last_pub_seq;
  if (!AllAcknowledged(state, &report)) return report;

  std::u16string identity[3];
  for (int side = 1; side <= 2; ++side) {
    identity[side] = state.identity[side];  // up to its terminator
    if (!identity[side].empty()) ++report.registrations;
  }
  // A new stamp, later than the old one even if the clock went back.
  report.new_stamp = std::max(oravex::NowStamp(), report.old_stamp + 1);
  SwapPaths paths;
  paths.folder = folder;
  paths.log = report.log_path;
  paths.archive = ArchiveName(folder, report.old_stamp);
  paths.staging =
      InFolder(folder, u"events-new-" + Decimal(report.new_stamp) + u".wal");
  // Set before the archive exists; report.archived tells whether the old log really has this name.
  report.archive_path = paths.archive;
  bool archive_made = false;
  switch (KindOfPath(paths.archive, &reason)) {
    case PathKind::kMissing:
      break;
    case PathKind::kOther:
      // A renewal that stopped after its link: the name is the log itself.
      if (SameFile(paths.archive, paths.log)) {
        archive_made = true;
        break;
      }
      [[fallthrough]];
    // Reached for a folder, for a path whose kind cannot be told and, by falling through, for a
    // different file. None of them is overwritten.
    default:
      Refuse(&report, PrintableUtf8(paths.archive) +
                          " exists and is not this log: move it away first");
      return report;
  }
  // The result is not needed here, as SwapInLog has put the outcome into the report.
  SwapInLog(paths, NewLogBytes(report.new_stamp, identity), archive_made,
            steps, &report);
  return report;
}

}  // namespace oxlog
