// Power loss, simulated over the crash platform: three workloads (two sides
// publishing, polling and acknowledging; a registry over several accounts;
// a channel's first OX_Init) lose power at every platform call in turn and
// then at random points of longer runs, with every loss choice and both
// platform layers' promises about directory entries. After every crash a
// new process finds everything a call reported done, nothing twice, no
// number bound twice, and a log that opens or is refused only for a record
// the crash tore (cutting the tail then gives a log that opens); hosts that
// follow the documented workflow end with each item once.
//
// One process has at most one side open, so the two hosts take turns:
// each session opens its side, catches up, acknowledges, publishes and
// closes. Between sessions a peer's handle keeps the region alive, as the
// other host's process would; the crash takes it away with everything else.
//
// ORAVEX_CRASH_SEED and ORAVEX_CRASH_POINTS (./run.sh crash) choose the
// seed and the number of random crash runs per loss choice.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "channel/log_format.h"
#include "channel/region_layout.h"
#include "log_check.h"
#include "oravex.h"
#include "reservation/reservation_format.h"
#include "support/crash_platform.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using oravex::kPathSeparator;

constexpr LossChoice kLossChoices[] = {LossChoice::kDrop, LossChoice::kKeep,
                                       LossChoice::kTear};

struct Campaign {
  std::uint32_t seed = 1;
  int random_runs = 12;  // per loss choice
};

Campaign CampaignFromEnvironment() {
  Campaign campaign;
  if (const char* seed = std::getenv("ORAVEX_CRASH_SEED")) {
    campaign.seed = static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10));
  }
  if (const char* points = std::getenv("ORAVEX_CRASH_POINTS")) {
    campaign.random_runs = std::atoi(points);
  }
  return campaign;
}

// What the simulation counts, for the report at the end of each test.
struct Figures {
  std::int64_t crashes = 0;
  std::int64_t reported_checked = 0;  // reported-done items found after a crash
  std::int64_t mended = 0;            // logs refused for a torn tail, then cut
  std::int64_t torn_files = 0;
  std::int64_t lost_entries = 0;
  std::int64_t redelivered = 0;  // items a host's journal skipped
};

// Judges a log's bytes with oxlog's own checks, which read files from the
// disk: the bytes go to a scratch file first.
class LogJudge {
 public:
  LogJudge() : directory_(MakeTempDir()) {
    path_ = directory_ + kPathSeparator + u"judged.wal";
  }
  ~LogJudge() { RemoveTree(directory_); }
  LogJudge(const LogJudge&) = delete;
  LogJudge& operator=(const LogJudge&) = delete;

  oxlog::CheckReport Judge(const std::string& bytes) {
    if (!WriteWholeFile(path_, bytes)) return oxlog::CheckReport{};
    return oxlog::CheckLog(path_, {});
  }

 private:
  std::u16string directory_;
  std::u16string path_;
};

// Thrown when power was lost during a call: its result means nothing.
struct PowerLost {};
// Thrown after a check failed: the run stops there.
struct RunFailed {};

// Like EXPECT_TRUE with a message, and then ends the run.
#define CHECK_OR_STOP(condition)                                  \
  if (condition) {                                                \
  } else                                                          \
    for (bool once = true; once; once = false, throw RunFailed{}) \
    ADD_FAILURE() << "expected " #condition ": "

// ---- Channel: two hosts ----

constexpr char16_t kChannel[] = u"crash";
constexpr char16_t kRegionName[] = u"Local\\VYN10_MAP_crash";

std::u16string IdentityOf(int side) {
  return side == 1 ? u"crash-host-1" : u"crash-host-2";
}

// An item's values follow from its side and origin sequence alone, so a
// repeat is the same call.
struct ItemValues {
  std::int64_t subject_id;
  std::int32_t direction;
  double values[6];
};

ItemValues ValuesOf(int side, std::int64_t origin) {
  return {side * 100000 + origin,
          origin % 2 == 0 ? 1 : -1,
          {static_cast<double>(origin), 0.5 + side, 0.25 * origin, 3, 4,
           static_cast<double>(side)}};
}

std::int64_t PublishItem(int side, std::int64_t origin) {
  ItemValues v = ValuesOf(side, origin);
  return OX_Publish(side, origin, v.subject_id, v.direction, v.values[0],
                    v.values[1], v.values[2], v.values[3], v.values[4],
                    v.values[5]);
}

std::int64_t ItemKnown(int side, std::int64_t origin) {
  ItemValues v = ValuesOf(side, origin);
  return OX_PublicationKnown(side, origin, v.subject_id, v.direction,
                             v.values[0], v.values[1], v.values[2], v.values[3],
                             v.values[4], v.values[5]);
}

// A session: `side` opens, catches up, acknowledges and publishes its
// items up to origin `publish_through`, then closes.
struct Session {
  int side;
  std::int64_t publish_through;
};

// A host's own state, kept durably by the host itself (its state file and
// journal), so it survives the crash.
struct Host {
  std::int64_t next_origin = 1;
  std::int64_t announced_origin = 0;  // about to be published
  std::int64_t announced_ack = 0;     // about to be acknowledged
  std::int64_t reported_ack = 0;
  std::map<std::int64_t, std::pair<int, std::int64_t>> journal;  // pub_seq
  std::int64_t redelivered = 0;
};

// Everything a call reported done.
struct ChannelOracle {
  bool registered[3] = {};
  std::map<std::pair<int, std::int64_t>, std::int64_t> publications;
  std::int64_t acks[3] = {};

  std::int64_t Items() const {
    return static_cast<std::int64_t>(publications.size()) + registered[1] +
           registered[2] + (acks[1] > 0) + (acks[2] > 0);
  }
};

// What the region showed at the instant power went.
struct DyingRegion {
  bool initialised = false;
  std::int64_t last_record_no = 0;
  std::int64_t last_pub_seq = 0;
  std::int64_t acked[3] = {};
};

struct ChannelWorkload {
  std::vector<Session> sessions;
  bool peer_holds_region;
  // The hosts' base directory inside the durable one; empty: that one.
  std::u16string base_subdir;
};

// The records of an event log up to the first one that is not whole
// (checksum and numbering), as the checks read them.
struct ParsedLog {
  bool header = false;  // a good header
  bool whole = false;   // a good header and nothing but whole records
  bool registered[3] = {};
  std::vector<oravex::LogRecord> publications;
  std::int64_t acks[3] = {};
  std::int64_t records = 0;
};

ParsedLog ParseEventLog(const std::string& bytes) {
  ParsedLog log;
  oravex::LogHeader header;
  if (bytes.size() < sizeof header) return log;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.signature != oravex::kChannelSignature ||
      header.format_version != oravex::kLogFormatVersion ||
      header.header_size != oravex::kLogHeaderSize || header.log_stamp <= 0) {
    return log;
  }
  log.header = true;
  std::size_t at = oravex::kLogHeaderSize;
  for (; at + oravex::kLogRecordSize <= bytes.size();
       at += oravex::kLogRecordSize) {
    oravex::LogRecord record;
    std::memcpy(&record, bytes.data() + at, sizeof record);
    if (record.record_no != log.records + 1 ||
        record.checksum != oravex::RecordChecksum(record) ||
        (record.side != 1 && record.side != 2)) {
      return log;
    }
    ++log.records;
    switch (static_cast<oravex::RecordKind>(record.kind)) {
      case oravex::RecordKind::kPublication:
        log.publications.push_back(record);
        break;
      case oravex::RecordKind::kAcknowledgement:
        log.acks[record.side] = record.pub_seq;
        break;
      case oravex::RecordKind::kRegistration:
        log.registered[record.side] = true;
        break;
    }
  }
  log.whole = at == bytes.size();
  return log;
}

class ChannelRun {
 public:
  ChannelRun(const ChannelWorkload& workload, EntryDurability durability,
             LogJudge* judge, Figures* figures)
      : workload_(workload),
        platform_(durability),
        judge_(judge),
        figures_(figures) {
    platform_.set_before_power_loss([this] { CaptureRegion(); });
  }

  // Runs the workload to its end, losing power at call crash_points[i] of
  // epoch i (0: none). The total calls of the first epoch go to *calls.
  void Run(const std::vector<std::int64_t>& crash_points, LossChoice choice,
           std::uint32_t seed, std::int64_t* calls = nullptr) {
    for (std::size_t epoch = 0;; ++epoch) {
      std::int64_t crash_at =
          epoch < crash_points.size() ? crash_points[epoch] : 0;
      if (workload_.peer_holds_region) {
        platform_.HoldRegion(kRegionName, oravex::kChannelStateSize);
      }
      platform_.Arm(crash_at, choice, seed + static_cast<std::uint32_t>(epoch));
      try {
        while (next_session_ < workload_.sessions.size()) {
          RunSession(workload_.sessions[next_session_]);
          ++next_session_;
        }
        if (epoch == 0 && calls != nullptr) *calls = platform_.Calls();
        platform_.Disarm();
        CheckFinal();
        return;
      } catch (const PowerLost&) {
        OX_Close();  // the dead process's handles, all stale now
        platform_.Reboot();
        ++figures_->crashes;
        figures_->torn_files += platform_.torn_files();
        figures_->lost_entries += platform_.lost_entries();
        CheckAfterCrash();
      }
    }
  }

 private:
  std::u16string BaseDir() const {
    std::u16string base = platform_.BaseDir();
    if (!workload_.base_subdir.empty()) {
      base += kPathSeparator + workload_.base_subdir;
    }
    return base;
  }

  std::u16string LogPath() const {
    return BaseDir() + kPathSeparator + u"VYN703_" + kChannel + kPathSeparator +
           u"events.wal";
  }

  void AfterCall() {
    if (platform_.PowerLost()) throw PowerLost{};
  }

  void CaptureRegion() {
    dying_ = DyingRegion{};
    const auto* state = reinterpret_cast<const oravex::ChannelState*>(
        platform_.RegionBytes(kRegionName));
    if (state == nullptr || state->signature != oravex::kChannelSignature) {
      return;
    }
    dying_.initialised = true;
    dying_.last_record_no = state->last_record_no;
    dying_.last_pub_seq = state->last_pub_seq;
    dying_.acked[1] = state->acked_seq[1];
    dying_.acked[2] = state->acked_seq[2];
  }

  void RunSession(const Session& session) {
    const int side = session.side;
    Host& host = hosts_[side];
    std::u16string identity = IdentityOf(side);
    std::u16string base = BaseDir();
    std::int32_t opened = OX_Init(Ox(kChannel).c_str(), side,
                                  Ox(identity).c_str(), Ox(base).c_str());
    AfterCall();
    CHECK_OR_STOP(opened == (oracle_.registered[side] ? 2 : 1) ||
                  (!oracle_.registered[side] && opened == 2))
        << "OX_Init of side " << side << " returned " << opened;
    oracle_.registered[side] = true;
    // The acknowledgement it was about to make, made again.
    if (host.announced_ack > host.reported_ack) {
      std::int32_t acked = OX_Ack(side, host.announced_ack);
      AfterCall();
      CHECK_OR_STOP(acked == 1) << "repeated OX_Ack returned " << acked;
      ReportAck(side, host.announced_ack);
    }
    // The publication it was about to make: in the channel or not.
    if (host.announced_origin != 0) {
      std::int64_t known = ItemKnown(side, host.announced_origin);
      AfterCall();
      CHECK_OR_STOP(known >= 0) << "OX_PublicationKnown returned " << known;
      if (known > 0) ReportPublication(side, host.announced_origin, known);
    }
    std::int64_t after = host.announced_ack;
    for (;;) {
      std::int64_t pub_seq = 0, subject = 0;
      std::int32_t from = 0, direction = 0;
      double values[6] = {};
      std::int32_t polled = OX_Poll(
          side, after, &pub_seq, &from, &subject, &direction, &values[0],
          &values[1], &values[2], &values[3], &values[4], &values[5]);
      AfterCall();
      CHECK_OR_STOP(polled == 0 || polled == 1)
          << "OX_Poll returned " << polled;
      if (polled == 0) break;
      std::int64_t origin = subject - from * 100000;
      ItemValues expected = ValuesOf(from, origin);
      CHECK_OR_STOP(pub_seq == after + 1 && direction == expected.direction &&
                    std::memcmp(values, expected.values, sizeof values) == 0)
          << "item " << pub_seq << " arrived altered";
      auto reported = oracle_.publications.find({from, origin});
      CHECK_OR_STOP(reported == oracle_.publications.end() ||
                    reported->second == pub_seq)
          << "item " << from << "/" << origin << " reported as "
          << reported->second << ", delivered as " << pub_seq;
      auto [slot, fresh] =
          host.journal.emplace(pub_seq, std::make_pair(from, origin));
      if (!fresh) {
        CHECK_OR_STOP(slot->second == std::make_pair(from, origin))
            << "pub_seq " << pub_seq << " delivered as another item";
        ++host.redelivered;
      }
      after = pub_seq;
    }
    if (after > host.reported_ack) {
      host.announced_ack = after;
      std::int32_t acked = OX_Ack(side, after);
      AfterCall();
      CHECK_OR_STOP(acked == 1) << "OX_Ack returned " << acked;
      ReportAck(side, after);
    }
    while (host.next_origin <= session.publish_through) {
      host.announced_origin = host.next_origin;
      std::int64_t pub_seq = PublishItem(side, host.next_origin);
      AfterCall();
      CHECK_OR_STOP(pub_seq > 0) << "OX_Publish returned " << pub_seq;
      ReportPublication(side, host.next_origin, pub_seq);
    }
    OX_Close();
    AfterCall();
  }

  void ReportPublication(int side, std::int64_t origin, std::int64_t pub_seq) {
    auto [slot, fresh] =
        oracle_.publications.emplace(std::make_pair(side, origin), pub_seq);
    CHECK_OR_STOP(slot->second == pub_seq)
        << "item " << side << "/" << origin << " reported as " << slot->second
        << " and " << pub_seq;
    Host& host = hosts_[side];
    host.next_origin = origin + 1;
    host.announced_origin = 0;
  }

  void ReportAck(int side, std::int64_t seq) {
    hosts_[side].reported_ack = seq;
    if (seq > oracle_.acks[side]) oracle_.acks[side] = seq;
  }

  // The log as a new process finds it, before anything opens the channel.
  void CheckAfterCrash() {
    std::string bytes;
    if (!platform_.FileBytes(LogPath(), &bytes)) {
      CHECK_OR_STOP(oracle_.Items() == 0)
          << "events.wal is gone, with " << oracle_.Items()
          << " items reported done";
      CHECK_OR_STOP(!dying_.initialised || dying_.last_record_no == 0)
          << "the region showed records that no file holds";
      return;
    }
    ParsedLog log = ParseEventLog(bytes);
    // A log is made whole under another name and then named.
    CHECK_OR_STOP(log.header) << "events.wal is there without its header";
    // A log of whole records the hosts' next OX_Init opens (or the run
    // fails there). Any other is judged by oxlog, refused by the library,
    // and cut.
    if (!log.whole) {
      oxlog::CheckReport report = judge_->Judge(bytes);
      CHECK_OR_STOP(report.readable && !report.valid)
          << "oxlog finds a log with a torn tail valid";
      // The damage lies in bytes that were not flushed yet.
      CHECK_OR_STOP(report.ValidPrefixBytes() >=
                    platform_.FlushedBeforeLoss(LogPath()))
          << "the log goes bad at byte " << report.bad_offset << " ("
          << report.rule << "), inside what was flushed";
      std::int32_t opened =
          OX_Init(Ox(kChannel).c_str(), 1, Ox(IdentityOf(1)).c_str(),
                  Ox(BaseDir()).c_str());
      OX_Close();
      CHECK_OR_STOP(opened == OX_E_INCONSISTENT)
          << "a log that oxlog finds invalid (" << report.rule
          << ") opened with " << opened;
      bytes.resize(static_cast<std::size_t>(report.ValidPrefixBytes()));
      platform_.ReplaceFile(LogPath(), bytes);
      CHECK_OR_STOP(judge_->Judge(bytes).valid)
          << "the cut log is still invalid";
      ++figures_->mended;
      log = ParseEventLog(bytes);
      CHECK_OR_STOP(log.whole) << "the cut log still has a torn record";
    }
    for (int side = 1; side <= 2; ++side) {
      CHECK_OR_STOP(log.registered[side] || !oracle_.registered[side])
          << "registration of side " << side << " lost";
      CHECK_OR_STOP(log.acks[side] >= oracle_.acks[side])
          << "acknowledgement of side " << side << " up to "
          << oracle_.acks[side] << " lost: the log has " << log.acks[side];
    }
    std::map<std::pair<int, std::int64_t>, std::int64_t> in_log;
    for (const oravex::LogRecord& record : log.publications) {
      CHECK_OR_STOP(in_log
                        .emplace(std::make_pair(record.side, record.origin_seq),
                                 record.pub_seq)
                        .second)
          << "item " << record.side << "/" << record.origin_seq << " twice";
    }
    for (const auto& [item, pub_seq] : oracle_.publications) {
      auto found = in_log.find(item);
      CHECK_OR_STOP(found != in_log.end() && found->second == pub_seq)
          << "item " << item.first << "/" << item.second << " reported as "
          << pub_seq << " is lost or renumbered";
    }
    // The region any process could read held nothing the disk lost.
    std::int64_t last_pub_seq =
        log.publications.empty() ? 0 : log.publications.back().pub_seq;
    if (dying_.initialised) {
      CHECK_OR_STOP(dying_.last_record_no <= log.records &&
                    dying_.last_pub_seq <= last_pub_seq &&
                    dying_.acked[1] <= log.acks[1] &&
                    dying_.acked[2] <= log.acks[2])
          << "the region showed record " << dying_.last_record_no
          << " (pub_seq " << dying_.last_pub_seq << ") but the log kept only "
          << log.records << " records";
    }
    figures_->reported_checked += oracle_.Items();
  }

  // Every item of the plan once in the stream, in each host's journal
  // once, everything reported where it was reported.
  void CheckFinal() {
    figures_->redelivered += hosts_[1].redelivered + hosts_[2].redelivered;
    std::string bytes;
    CHECK_OR_STOP(platform_.FileBytes(LogPath(), &bytes)) << "no events.wal";
    ParsedLog log = ParseEventLog(bytes);
    CHECK_OR_STOP(log.whole) << "the final log has a torn record";
    std::map<int, std::int64_t> next_origin = {{1, 1}, {2, 1}};
    std::int64_t pub_seq = 0;
    for (const oravex::LogRecord& record : log.publications) {
      CHECK_OR_STOP(record.pub_seq == ++pub_seq &&
                    record.origin_seq == next_origin[record.side]++)
          << "stream out of order at pub_seq " << record.pub_seq;
    }
    for (int side = 1; side <= 2; ++side) {
      std::int64_t planned = 0;
      for (const Session& session : workload_.sessions) {
        if (session.side == side && session.publish_through > planned) {
          planned = session.publish_through;
        }
      }
      CHECK_OR_STOP(next_origin[side] == planned + 1)
          << "side " << side << " has " << next_origin[side] - 1
          << " items in the stream, planned " << planned;
    }
    for (const auto& [item, reported] : oracle_.publications) {
      bool found = false;
      for (const oravex::LogRecord& record : log.publications) {
        found = found || (record.side == item.first &&
                          record.origin_seq == item.second &&
                          record.pub_seq == reported);
      }
      CHECK_OR_STOP(found) << "item " << item.first << "/" << item.second
                           << " not at its reported pub_seq " << reported;
    }
    // The last session of each side read the stream as far as it then was.
    for (int side = 1; side <= 2; ++side) {
      const Host& host = hosts_[side];
      std::int64_t expected = 1;
      for (const auto& [seq, item] : host.journal) {
        CHECK_OR_STOP(seq == expected++)
            << "journal of side " << side << " misses pub_seq " << expected - 1;
      }
      CHECK_OR_STOP(log.acks[side] == host.reported_ack)
          << "side " << side << " acknowledged " << host.reported_ack
          << ", the log holds " << log.acks[side];
    }
  }

  const ChannelWorkload& workload_;
  CrashPlatform platform_;
  LogJudge* judge_;
  Figures* figures_;
  Host hosts_[3];
  ChannelOracle oracle_;
  DyingRegion dying_;
  std::size_t next_session_ = 0;
};

// ---- Registry: several accounts ----

struct ReservationStep {
  const char16_t* account;
  const char16_t* key_text;
  std::int64_t key_number;
  std::int32_t preferred;
  std::int32_t allocate;
};

// Lookups before and after each account's first reservation, numbers taken
// and wrapping, and repeats that must give the bound number again.
const ReservationStep kReservationPlan[] = {
    {u"1001", u"alpha", 1, 100, 0},        {u"1001", u"alpha", 1, 100, 1},
    {u"1001", u"alpha", 1, 100, 0},        {u"1001", u"beta", 1, 100, 1},
    {u"1002", u"alpha", 1, 100, 1},        {u"1001", u"beta", 2, 101, 1},
    {u"1002", u"gamma", 7, 2147483646, 1}, {u"1003", u"alpha", 1, 5, 1},
    {u"1002", u"delta", 1, 2147483646, 1}, {u"1001", u"alpha", 1, 300, 1},
    {u"1003", u"alpha", 1, 5, 0},          {u"1003", u"omega", 9, 5, 1},
    {u"1002", u"gamma", 7, 1, 0},
};

using ReservationKey = std::tuple<std::u16string, std::u16string, std::int64_t>;

// A reservation log's records up to the first that fails its checks.
struct ReservationLog {
  bool header = false;  // a good header
  bool whole = false;   // a good header and nothing but good records
  std::vector<oravex::RecordFields> records;
};

ReservationLog ParseReservationLog(const std::string& bytes) {
  ReservationLog log;
  if (bytes.size() < oravex::kReservationHeaderSize ||
      oravex::CheckReservationHeader(bytes.data(),
                                     oravex::kReservationHeaderSize) !=
          oravex::ReservationVerdict::kValid) {
    return log;
  }
  log.header = true;
  std::size_t at = oravex::kReservationHeaderSize;
  for (; at + oravex::kReservationRecordSize <= bytes.size();
       at += oravex::kReservationRecordSize) {
    oravex::RecordFields fields;
    if (oravex::CheckReservationRecord(
            bytes.data() + at, oravex::kReservationRecordSize, &fields) !=
        oravex::ReservationVerdict::kValid) {
      return log;
    }
    log.records.push_back(fields);
  }
  log.whole = at == bytes.size();
  return log;
}

class RegistryRun {
 public:
  RegistryRun(EntryDurability durability, LogJudge* judge, Figures* figures)
      : platform_(durability), judge_(judge), figures_(figures) {}

  void Run(const std::vector<std::int64_t>& crash_points, LossChoice choice,
           std::uint32_t seed, std::int64_t* calls = nullptr) {
    for (std::size_t epoch = 0;; ++epoch) {
      std::int64_t crash_at =
          epoch < crash_points.size() ? crash_points[epoch] : 0;
      platform_.Arm(crash_at, choice, seed + static_cast<std::uint32_t>(epoch));
      try {
        for (; next_step_ < std::size(kReservationPlan); ++next_step_) {
          RunStep(kReservationPlan[next_step_]);
        }
        if (epoch == 0 && calls != nullptr) *calls = platform_.Calls();
        platform_.Disarm();
        CheckLogs(/*after_crash=*/false);
        return;
      } catch (const PowerLost&) {
        platform_.Reboot();
        ++figures_->crashes;
        figures_->torn_files += platform_.torn_files();
        figures_->lost_entries += platform_.lost_entries();
        CheckLogs(/*after_crash=*/true);
      }
    }
  }

 private:
  std::int32_t Call(const ReservationStep& step, std::int32_t allocate) {
    std::u16string base = platform_.BaseDir();
    return OX_MagicReservation(Ox(step.account).c_str(),
                               Ox(step.key_text).c_str(), step.key_number,
                               step.preferred, Ox(base).c_str(), allocate);
  }

  void RunStep(const ReservationStep& step) {
    std::int32_t magic = Call(step, step.allocate);
    if (platform_.PowerLost()) throw PowerLost{};
    ReservationKey key{step.account, step.key_text, step.key_number};
    auto reported = reported_.find(key);
    CHECK_OR_STOP(magic > 0 || (magic == 0 && step.allocate == 0 &&
                                reported == reported_.end()))
        << "OX_MagicReservation returned " << magic;
    if (magic == 0) return;
    CHECK_OR_STOP(reported == reported_.end() || reported->second == magic)
        << "a key reported as " << reported->second << " now gives " << magic;
    reported_[key] = magic;
  }

  std::u16string LogPathOf(const std::u16string& account) {
    oravex::Digest hash;
    oravex::ReservationPaths paths;
    if (!oravex::HashText(account, &hash) ||
        !oravex::ResolveReservationPaths(platform_.BaseDir(), hash, &paths)) {
      return std::u16string();
    }
    return paths.log_path;
  }

  // Each account's log: open or refused only for a torn tail, cut then;
  // every reported number in it under its key; no key or number twice.
  void CheckLogs(bool after_crash) {
    std::set<std::u16string> accounts;
    for (const ReservationStep& step : kReservationPlan) {
      accounts.insert(step.account);
    }
    for (const std::u16string& account : accounts) {
      std::u16string path = LogPathOf(account);
      std::vector<std::pair<ReservationKey, std::int32_t>> expected;
      for (const auto& [key, magic] : reported_) {
        if (std::get<0>(key) == account) expected.emplace_back(key, magic);
      }
      std::string bytes;
      if (!platform_.FileBytes(path, &bytes)) {
        CHECK_OR_STOP(expected.empty())
            << expected.size() << " reported numbers of an account whose "
            << "log is gone";
        continue;
      }
      ReservationLog log = ParseReservationLog(bytes);
      CHECK_OR_STOP(log.header) << "an account's log without its header";
      if (!log.whole) {
        CHECK_OR_STOP(after_crash) << "a torn log without a crash";
        oxlog::CheckReport report = judge_->Judge(bytes);
        CHECK_OR_STOP(report.readable && !report.valid)
            << "oxlog finds a log with a torn tail valid";
        CHECK_OR_STOP(report.ValidPrefixBytes() >=
                      platform_.FlushedBeforeLoss(path))
            << "the log goes bad at byte " << report.bad_offset << " ("
            << report.rule << "), inside what was flushed";
        ReservationStep probe{account.c_str(), u"alpha", 1, 1, 0};
        std::int32_t looked_up = Call(probe, 0);
        CHECK_OR_STOP(looked_up == OX_E_INCONSISTENT)
            << "a log that oxlog finds invalid (" << report.rule << ") gave "
            << looked_up;
        bytes.resize(static_cast<std::size_t>(report.ValidPrefixBytes()));
        platform_.ReplaceFile(path, bytes);
        ++figures_->mended;
        log = ParseReservationLog(bytes);
        CHECK_OR_STOP(log.whole) << "the cut log still has a torn record";
      }
      std::map<std::pair<std::string, std::int64_t>, std::int32_t> by_key;
      std::set<std::int32_t> numbers;
      for (const oravex::RecordFields& record : log.records) {
        std::string hash(reinterpret_cast<const char*>(record.key_hash.data()),
                         record.key_hash.size());
        CHECK_OR_STOP(by_key
                          .emplace(std::make_pair(hash, record.key_number),
                                   record.magic_number)
                          .second)
            << "a key bound twice";
        CHECK_OR_STOP(numbers.insert(record.magic_number).second)
            << "number " << record.magic_number << " bound to two keys";
      }
      for (const auto& [key, magic] : expected) {
        oravex::Digest hash;
        CHECK_OR_STOP(oravex::HashText(std::get<1>(key), &hash)) << "no digest";
        std::string text(reinterpret_cast<const char*>(hash.data()),
                         hash.size());
        auto found = by_key.find({text, std::get<2>(key)});
        CHECK_OR_STOP(found != by_key.end() && found->second == magic)
            << "reported number " << magic << " lost";
      }
      if (after_crash) {
        figures_->reported_checked +=
            static_cast<std::int64_t>(expected.size());
      } else {
        for (const ReservationStep& step : kReservationPlan) {
          if (step.account != account || step.allocate == 0) continue;
          CHECK_OR_STOP(reported_.count(
              ReservationKey{step.account, step.key_text, step.key_number}))
              << "a planned reservation never bound";
        }
      }
    }
  }

  CrashPlatform platform_;
  LogJudge* judge_;
  Figures* figures_;
  std::map<ReservationKey, std::int32_t> reported_;
  std::size_t next_step_ = 0;
};

// ---- The campaign ----

enum class Workload { kTwoSides, kRegistry, kFirstInit };

const ChannelWorkload kTwoSides = {
    {{1, 3}, {2, 2}, {1, 5}, {2, 4}, {1, 6}, {2, 4}, {1, 6}},
    /*peer_holds_region=*/true,
    u""};
// OX_Init makes the base directory and the channel's, then the log.
const ChannelWorkload kFirstInit = {
    {{1, 0}}, /*peer_holds_region=*/false, u"first"};

// One run of `workload`: crash points per epoch; the first epoch's calls
// go to *calls.
void RunWorkload(Workload workload, EntryDurability durability,
                 const std::vector<std::int64_t>& crash_points,
                 LossChoice choice, std::uint32_t seed, LogJudge* judge,
                 Figures* figures, std::int64_t* calls = nullptr) {
  if (workload == Workload::kRegistry) {
    RegistryRun(durability, judge, figures)
        .Run(crash_points, choice, seed, calls);
  } else {
    ChannelRun(workload == Workload::kTwoSides ? kTwoSides : kFirstInit,
               durability, judge, figures)
        .Run(crash_points, choice, seed, calls);
  }
}

struct Case {
  Workload workload;
  EntryDurability durability;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const char* workload = info.param.workload == Workload::kTwoSides ? "TwoSides"
                         : info.param.workload == Workload::kRegistry
                             ? "Registry"
                             : "FirstInit";
  return std::string(workload) + "_" +
         (info.param.durability == EntryDurability::kPosixLayer ? "Posix"
                                                                : "Ntfs");
}

// ctest names each case by what gtest prints for it.
void PrintTo(const Case& param, std::ostream* out) {
  *out << CaseName({param, 0});
}

class PowerLossTest : public ::testing::TestWithParam<Case> {};

// Every platform call of the workload in turn, then runs that lose power
// two or three times at random points, with each loss choice.
TEST_P(PowerLossTest, ReportedWorkSurvivesEveryCrashPoint) {
  const Case param = GetParam();
  const Campaign campaign = CampaignFromEnvironment();
  LogJudge judge;
  Figures figures;
  std::int64_t calls = 0;
  try {
    RunWorkload(param.workload, param.durability, {}, LossChoice::kDrop,
                campaign.seed, &judge, &figures, &calls);
  } catch (const RunFailed&) {
    return;
  }
  ASSERT_GT(calls, 0);
  std::mt19937 random(campaign.seed);
  for (LossChoice choice : kLossChoices) {
    for (std::int64_t point = 1; point <= calls; ++point) {
      SCOPED_TRACE(testing::Message()
                   << LossChoiceName(choice) << ", crash at call " << point);
      try {
        RunWorkload(param.workload, param.durability, {point}, choice,
                    campaign.seed + static_cast<std::uint32_t>(point), &judge,
                    &figures);
      } catch (const RunFailed&) {
        return;
      }
    }
    for (int run = 0; run < campaign.random_runs; ++run) {
      std::vector<std::int64_t> points;
      int crashes = 2 + static_cast<int>(random() % 2);
      for (int i = 0; i < crashes; ++i) {
        points.push_back(1 + static_cast<std::int64_t>(random() % calls));
      }
      std::uint32_t seed = static_cast<std::uint32_t>(random());
      SCOPED_TRACE(testing::Message()
                   << LossChoiceName(choice) << ", random run " << run
                   << " (seed " << seed << ", first crash at call " << points[0]
                   << ")");
      try {
        RunWorkload(param.workload, param.durability, points, choice, seed,
                    &judge, &figures);
      } catch (const RunFailed&) {
        return;
      }
    }
  }
  std::printf(
      "[ figures  ] %s: %lld calls per run, %lld crashes, %lld "
      "reported-done items found after them, none lost; %lld torn files, "
      "%lld lost entries, %lld logs refused for a tail the crash tore, then "
      "cut; %lld items delivered again and skipped by a host's journal\n",
      CaseName({param, 0}).c_str(), static_cast<long long>(calls),
      static_cast<long long>(figures.crashes),
      static_cast<long long>(figures.reported_checked),
      static_cast<long long>(figures.torn_files),
      static_cast<long long>(figures.lost_entries),
      static_cast<long long>(figures.mended),
      static_cast<long long>(figures.redelivered));
  RecordProperty("crashes", static_cast<int>(figures.crashes));
  RecordProperty("reported_checked",
                 static_cast<int>(figures.reported_checked));
  EXPECT_GT(figures.reported_checked, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, PowerLossTest,
    ::testing::Values(Case{Workload::kTwoSides, EntryDurability::kPosixLayer},
                      Case{Workload::kTwoSides, EntryDurability::kNtfsJournal},
                      Case{Workload::kRegistry, EntryDurability::kPosixLayer},
                      Case{Workload::kRegistry, EntryDurability::kNtfsJournal},
                      Case{Workload::kFirstInit, EntryDurability::kPosixLayer},
                      Case{Workload::kFirstInit,
                           EntryDurability::kNtfsJournal}),
    CaseName);

}  // namespace
}  // namespace oravex_test
