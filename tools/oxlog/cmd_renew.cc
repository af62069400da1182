// renew: a new event log for a channel whose log nears full.
#include <cinttypes>

#include "channel/channel_names.h"
#include "commands.h"
#include "live_channel.h"
#include "output.h"
#include "printer.h"
#include "renew.h"

namespace oxlog {
namespace {

// These two values are also spelled out at the end of kRenewHelp, so a change to either must be
// made in both places. The usage and I/O failures use the shared kExitUsage instead.
constexpr int kRenewRefused = 1;
constexpr int kRenewMissing = 4;

const char kRenewHelp[] =
    "usage: oxlog renew BASE CHANNEL\n"
    "\n"
    "Starts a new event log for channel CHANNEL under BASE, for a log that\n"
    "nears its 1,000,000 records ('oxlog status' warns). The new events.wal\n"
    "has a new stamp and the two Registration records of the old one, so\n"
    "each side's OX_Init re-attaches (2) with its identity and copy\n"
    "settings. The old log is kept, whole, as events-archive-<stamp>.wal\n"
    "beside it; nothing is deleted.\n"
    "\n"
    "It works only on a quiet channel, and checks while it works: it takes\n"
    "both sides' leases as OX_Init does and holds them to the end (a host's\n"
    "OX_Init meanwhile gets -5); no process may have the channel's region\n"
    "open; the log must verify; and both sides must have acknowledged every\n"
    "publication, or it says which side must acknowledge which items.\n"
    "\n"
    "A crash at any moment leaves events.wal holding the old log or the new\n"
    "one, and the archive present whenever the new one is in place: the new\n"
    "log is written whole under its own name and flushed, the old log gets\n"
    "its archive name as a second link, the folder is flushed, and the new\n"
    "log is renamed over events.wal (Windows: a hard link, then\n"
    "MoveFileExW with write-through).\n"
    "\n"
    "Hosts then see a new log stamp in OX_Info and last_pub_seq 0: each\n"
    "restarts its origin_seq at 1 and polls from 0, and drops its noted\n"
    "acknowledgement and origin of the old log.\n"
    "\n"
    "Exit 0 renewed, 1 refused (nothing changed), 2 usage or I/O failure,\n"
    "4 no such channel or log.\n";

// first and last are both included in the range, hence the + 1: pub_seq 41 to 45 is 5 items.
// from_side is indexed by the side number itself, 1 or 2.
std::string PendingText(const PendingAcks& pending) {
  return Format("side %d has not acknowledged pub_seq %" PRId64 " to %" PRId64
                " (%s: %" PRId64 " from side 1, %" PRId64
                " from side 2): its host must poll and acknowledge them",
                pending.side, pending.first, pending.last,
                Counted(pending.last - pending.first + 1, "item").c_str(),
                pending.from_side[1], pending.from_side[2]);
}

}  // namespace

// Checks the arguments, lets RenewLog do all the work on the channel, and translates its report.
// Apart from kRenewed every status returns from inside the switch.
int Renew(const Args& args) {
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args, {}, &parsed, &error)) return UsageError("renew", error);
  if (parsed.help) return PrintHelp(kRenewHelp);
  // Only BASE is tested for being empty here, since an empty channel name is caught by the name
  // check that follows.
  if (parsed.operands.size() != 2 || parsed.operands[0].empty()) {
    return UsageError("renew", "expects BASE CHANNEL");
  }
  const std::u16string& channel = parsed.operands[1];
  // The name is checked before RenewLog is called, so a malformed one is a usage error and not
  // reported as a missing channel.
  if (!oravex::ChannelNameIsValid(channel)) {
    return UsageError("renew", "a channel name has 1 to 32 of A-Z a-z 0-9 - _");
  }
  const RenewReport report = RenewLog(parsed.operands[0], channel);
  switch (report.status) {
    case RenewStatus::kRenewed:
      break;
    case RenewStatus::kMissing:
      // at(0) throws if the list is empty, so a kMissing report must carry at least one reason.
      return Complain("renew", report.reasons.at(0), kRenewMissing);
    case RenewStatus::kRefused:
      // Reasons and pending acknowledgements are all listed before returning, so one run shows
      // everything that RenewLog found in the way. The value of each Complain is dropped because
      // the return below gives the same code once for all of them.
      for (const std::string& reason : report.reasons) {
        Complain("renew", "refused: " + reason, kRenewRefused);
      }
      for (const PendingAcks& pending : report.pending) {
        Complain("renew", "refused: " + PendingText(pending), kRenewRefused);
      }
      return kRenewRefused;
    case RenewStatus::kFailed:
      for (const std::string& reason : report.reasons) {
        Complain("renew", reason, kExitUsage);
      }
      // archived decides what can be promised. Once the old log has its archive name, events.wal
      // may be either log and the message gives the archive's path; before that, the most that can
      // be left behind is a stray new file.
      return Complain("renew",
                      report.archived
                          ? "events.wal holds the old or the new log, and "
                            "the old one is also " +
                                Show(report.archive_path) +
                                "; run renew again"
                          : "nothing was changed but a stray new file "
                            "events-new-*.wal, if one was written",
                      kExitUsage);
  }
  // From here on the renewal is done, and the lines only describe it: the new log first, then the
  // old one with its stamp and archive path, then what was carried over.
  PrintLine("renewed " + Show(report.log_path) + ": new log_stamp " +
            StampText(report.new_stamp));
  PrintLine(Format("the old log (log_stamp %" PRId64 ", %s, last_pub_seq %" PRId64
                   ") is kept as ",
                   report.old_stamp, Counted(report.old_records, "record").c_str(),
                   report.last_pub_seq) +
            Show(report.archive_path));
  PrintLine(Format("carried %s: each side's OX_Init re-attaches (2); hosts "
                   "restart origin_seq at 1 and poll from 0",
                   Counted(report.registrations, "registration").c_str()));
  return kExitOk;
}

}  // namespace oxlog
