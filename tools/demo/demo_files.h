// The demo host's own files in the base directory, beside the channel
// directory that the library keeps. They belong to the application, not to
// the channel:
//   demo_side<N>.state    fixed-size record rewritten in place: the origin
//                         sequence about to be published, the acknowledgement
//                         about to be made and the last one made, progress
//   demo_side<N>.journal  one line per item the application processed,
//                         appended; the proof that nothing arrives twice.
//                         When the channel gets a new log (oxlog renew),
//                         the old log's journal is kept as
//                         demo_side<N>.journal.<its log stamp>
//   demo_side<N>.report   the side's figures for the parent's summary
#ifndef ORAVEX_TOOLS_DEMO_DEMO_FILES_H_
#define ORAVEX_TOOLS_DEMO_DEMO_FILES_H_

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "oravex.h"

namespace oravex_demo {

using OxText = std::basic_string<OX_CHAR>;

// UTF-8 to the library's UTF-16 text; false on malformed input.
[[nodiscard]] bool ToOxText(const std::string& utf8, OxText* out);

// A UTF-8 path as a filesystem path (UTF-8 is not the narrow encoding on
// Windows).
std::filesystem::path PathOf(const std::string& utf8);

std::filesystem::path StatePath(const std::string& base, int side);
std::filesystem::path JournalPath(const std::string& base, int side);
// Where the journal of the log with `log_stamp` is kept once a new log
// began.
std::filesystem::path OldJournalPath(const std::string& base, int side,
                                     std::int64_t log_stamp);
std::filesystem::path ReportPath(const std::string& base, int side);
std::filesystem::path StopPath(const std::string& base);
std::filesystem::path EventLogPath(const std::string& base,
                                   const std::string& channel);

struct SideState {
  std::int64_t run = 0;            // the run these figures belong to
  std::int64_t origin_intent = 0;  // written before OX_Publish of that item
  std::int64_t ack_intent = 0;     // written before OX_Ack
  std::int64_t ack_done = 0;       // written after OX_Ack returned 1
  std::int64_t published = 0;      // this run, for the progress line
  std::int64_t processed = 0;      // this run, for the progress line
  std::int64_t final_pub_seq = 0;  // pub_seq of this run's last item, once out
  // The stamp of the event log the sequences above belong to; 0 in a record
  // of a demo that did not write it.
  std::int64_t log_stamp = 0;
};

// Keeps the state file open and rewrites its one record at offset 0. The
// record has a fixed size and is never truncated, so a reader (the peer, the
// parent) sees either the old or the new one.
class StateWriter {
 public:
  [[nodiscard]] bool Open(const std::filesystem::path& path);
  [[nodiscard]] bool Write(const SideState& state);

 private:
  std::fstream file_;
};

// False when the file is missing or its record cannot be parsed.
[[nodiscard]] bool ReadState(const std::filesystem::path& path,
                             SideState* state);

struct JournalEntry {
  std::int64_t pub_seq = 0;
  std::int64_t side = 0;
  std::int64_t subject_id = 0;
};
// The journal's entries in file order; a missing journal is empty.
[[nodiscard]] bool ReadJournal(const std::filesystem::path& path,
                               std::vector<JournalEntry>* entries);

// What a journal proves: every pub_seq from 1 to `last` exactly once.
struct JournalCheck {
  std::int64_t entries = 0;
  std::int64_t duplicates = 0;
  std::int64_t missing = 0;   // of 1..last
  std::int64_t beyond = 0;    // above last, or not positive
  bool in_order = true;
};
JournalCheck CheckJournal(const std::vector<JournalEntry>& entries,
                          std::int64_t last);

using Report = std::map<std::string, std::string>;
[[nodiscard]] bool WriteReport(const std::filesystem::path& path,
                               const Report& report);
[[nodiscard]] bool ReadReport(const std::filesystem::path& path,
                              Report* report);
std::int64_t ReportNumber(const Report& report, const std::string& key);

}  // namespace oravex_demo

#endif  // ORAVEX_TOOLS_DEMO_DEMO_FILES_H_
