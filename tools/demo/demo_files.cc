/*
 * Turns UTF-8 into the library's 16-bit text, builds the paths under the base directory, and reads
 * and writes the state record, journal and reports through which the demo's processes share their
 * progress. State travels as one blank-padded 128-byte record that StateWriter overwrites from
 * offset 0 and ReadState parses back in the same field order, so the two format strings must
 * change together. A journal is read by ReadJournal and its entries are then judged by
 * CheckJournal. Reports are lines of a key, a blank and a value, and ReportNumber picks numbers
 * out of them. StateWriter::Open must succeed before Write can.
 */
#include "demo_files.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace oravex_demo {
namespace {

// "<run> <origin_intent> <ack_intent> <ack_done> <published> <processed>
// <final_pub_seq>", padded
// with blanks to a fixed size and ended by a newline.
constexpr std::size_t kStateRecordSize = 128;

std::filesystem::path SideFile(const std::string& base, int side,
                               const char* suffix) {
  return PathOf(base) /
         PathOf("demo_side" + std::to_string(side) + suffix);
}

}  // namespace

// Decodes one sequence per pass and gives up at the first bad one, leaving in *out what was
// converted before it.
bool ToOxText(const std::string& utf8, OxText* out) {
  out->clear();
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a continuation byte.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2
                         : (lead >> 4) == 14                ? 3
                         : (lead >> 3) == 30                ? 4
                                                            : 0;
    if (length == 0 || i + length > utf8.size()) return false;
    // The mask keeps the lead byte's payload bits: for E2 82 AC the length is 3, the mask 0x0F,
    // and the loop below builds 0x2, 0x82, then 0x20AC.
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(utf8[i + k]);
      if ((next >> 6) != 2) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Beyond 16 bits a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out->push_back(static_cast<OX_CHAR>(0xD800 + (code >> 10)));
      out->push_back(static_cast<OX_CHAR>(0xDC00 + (code & 0x3FF)));
    } else {
      out->push_back(static_cast<OX_CHAR>(code));
    }
    i += length;
  }
  return true;
}

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::u8path(utf8);
}

std::filesystem::path StatePath(const std::string& base, int side) {
  return SideFile(base, side, ".state");
}
std::filesystem::path JournalPath(const std::string& base, int side) {
  return SideFile(base, side, ".journal");
}

std::filesystem::path OldJournalPath(const std::string& base, int side,
                                     std::int64_t log_stamp) {
  const std::string suffix = ".journal." + std::to_string(log_stamp);
  return SideFile(base, side, suffix.c_str());
}
std::filesystem::path ReportPath(const std::string& base, int side) {
  return SideFile(base, side, ".report");
}
std::filesystem::path StopPath(const std::string& base) {
  return PathOf(base) / PathOf("demo.stop");
}
std::filesystem::path EventLogPath(const std::string& base,
                                   const std::string& channel) {
  return PathOf(base) / PathOf("VYN703_" + channel) / PathOf("events.wal");
}

bool StateWriter::Open(const std::filesystem::path& path) {
  // Create without truncating: an existing record stays until overwritten.
  { std::ofstream create(path, std::ios::binary | std::ios::app); }
  // Opening for both reading and writing neither creates nor truncates, hence the step above;
  // append mode is not used here because it would send every write to the end instead of offset 0.
  file_.open(path, std::ios::binary | std::ios::in | std::ios::out);
  return file_.is_open();
}

bool StateWriter::Write(const SideState& s) {
  char record[kStateRecordSize + 1];
  int used = std::snprintf(record, sizeof record,
                           "%" PRId64 " %" PRId64 " %" PRId64 " %" PRId64
                           " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64,
                           s.run, s.origin_intent, s.ack_intent, s.ack_done,
                           s.published, s.processed, s.final_pub_seq,
                           s.log_stamp);
  // At most 127 characters may be used, since the last byte belongs to the newline. Eight long
  // values can exceed that, and then nothing is written.
  if (used < 0 || static_cast<std::size_t>(used) >= kStateRecordSize) {
    return false;
  }
  // The padding also overwrites the terminating zero that snprintf left.
  std::memset(record + used, ' ', kStateRecordSize - used);
  record[kStateRecordSize - 1] = '\n';
  file_.seekp(0);
  file_.write(record, kStateRecordSize);
  // Hands the record to the operating system so that other processes can read it; a stream flush
  // does not force it to disk.
  file_.flush();
  return static_cast<bool>(file_);
}

bool ReadState(const std::filesystem::path& path, SideState* state) {
  std::ifstream file(path, std::ios::binary);
  // The extra zero byte ends the string for sscanf, as the record itself has no terminator.
  char record[kStateRecordSize + 1] = {};
  if (!file.read(record, kStateRecordSize)) return false;
  // A record caught half-written lacks its final newline.
  if (record[kStateRecordSize - 1] != '\n') return false;
  // Parsing into a local leaves *state untouched on failure, and log_stamp stays 0 when only seven
  // fields are found.
  SideState parsed;
  // Seven fields in a record of a demo that kept no log stamp.
  if (std::sscanf(record,
                  "%" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64
                  " %" SCNd64 " %" SCNd64 " %" SCNd64,
                  &parsed.run, &parsed.origin_intent, &parsed.ack_intent,
                  &parsed.ack_done, &parsed.published, &parsed.processed,
                  &parsed.final_pub_seq, &parsed.log_stamp) < 7) {
    return false;
  }
  *state = parsed;
  return true;
}

bool ReadJournal(const std::filesystem::path& path,
                 std::vector<JournalEntry>* entries) {
  entries->clear();
  std::ifstream file(path);
  // A file that exists but cannot be opened is a failure, not an empty journal.
  if (!file.is_open()) return !std::filesystem::exists(path);
  std::string line;
  while (std::getline(file, line)) {
    // An unterminated last line was cut short by a dying writer; its item
    // was not acknowledged, so it is delivered again.
    if (file.eof()) break;
    JournalEntry entry;
    if (std::sscanf(line.c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64,
                    &entry.pub_seq, &entry.side, &entry.subject_id) != 3) {
      // A complete line that does not parse fails the whole read; entries before it remain in
      // *entries.
      return false;
    }
    entries->push_back(entry);
  }
  return true;
}

// For the journal 1, 2, 2, 5 with last 4, the second 2 clears in_order and counts as a duplicate,
// 5 counts as beyond, and 3 and 4 are missing.
JournalCheck CheckJournal(const std::vector<JournalEntry>& entries,
                          std::int64_t last) {
  JournalCheck check;
  check.entries = static_cast<std::int64_t>(entries.size());
  std::vector<std::int64_t> sorted;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::int64_t p = entries[i].pub_seq;
    if (i > 0 && p <= entries[i - 1].pub_seq) check.in_order = false;
    if (p < 1 || p > last) {
      ++check.beyond;
    } else {
      sorted.push_back(p);
    }
  }
  // Sorting brings equal numbers together, so duplicates are found even when they were far apart
  // in the journal.
  std::sort(sorted.begin(), sorted.end());
  std::int64_t distinct = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i] == sorted[i - 1]) {
      ++check.duplicates;
    } else {
      ++distinct;
    }
  }
  // Only values in 1..last were kept, so the distinct ones can be subtracted directly.
  check.missing = last - distinct;
  return check;
}

bool WriteReport(const std::filesystem::path& path, const Report& report) {
  std::ofstream file(path, std::ios::trunc);
  for (const auto& [key, value] : report) file << key << ' ' << value << '\n';
  file.flush();
  // Also false when the file could not be opened, because the failed open marks the stream.
  return static_cast<bool>(file);
}

bool ReadReport(const std::filesystem::path& path, Report* report) {
  report->clear();
  std::ifstream file(path);
  if (!file.is_open()) return false;
  std::string line;
  while (std::getline(file, line)) {
    // Splits at the first blank only, so a value may itself contain blanks, as the latency figures
    // do.
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos) return false;
    (*report)[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return true;
}

// Gives 0 for an absent key or a value that does not start with a number in range, so callers
// cannot tell these from a stored 0. Text after the leading number is ignored.
std::int64_t ReportNumber(const Report& report, const std::string& key) {
  auto found = report.find(key);
  std::int64_t value = 0;
  if (found != report.end()) {
    const std::string& text = found->second;
    std::from_chars(text.data(), text.data() + text.size(), value);
  }
  return value;
}

}  // namespace oravex_demo
