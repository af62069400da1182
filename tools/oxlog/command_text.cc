// The wording shared by the commands: failures and record lines.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "commands.h"
#include "mend.h"
#include "output.h"
#include "printer.h"

namespace oxlog {

// Formats twice: the first pass only measures, the second fills a buffer of that size. One pass
// uses up a va_list, hence the copy made beforehand. "%d-%d" with 12 and 7 measures 4, so the
// buffer gets 5 with the terminator. A negative length, which means a formatting error, leaves
// room for the terminator only.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::vector<char> text(static_cast<std::size_t>(length > 0 ? length : 0) + 1);
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  return std::string(text.data());
}

std::string Show(const std::u16string& text) { return PrintableUtf8(text); }

// An empty command stands for the program itself: the message then starts "oxlog:" and the hint
// names 'oxlog --help', without the space that a command name needs before it.
int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "oxlog%s%s: %s (try 'oxlog%s%s --help')\n",
               command[0] ? " " : "", command, message.c_str(),
               command[0] ? " " : "", command);
  return kExitUsage;
}

int Complain(const char* command, const std::string& message, int exit_code) {
  std::fprintf(stderr, "oxlog %s: %s\n", command, message.c_str());
  return exit_code;
}

int PrintHelp(const char* text) {
  // Help texts such as kShmHelp end in a newline; one is dropped before the text goes to
  // PrintLine.
  std::string body(text);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return PrintLine(body) ? kExitOk : kExitUsage;
}

// Never returns null: a kind that matches no enumerator gives "unknown", so callers can build
// strings from the result unchecked.
const char* EventKindName(std::int32_t kind) {
  switch (static_cast<oravex::RecordKind>(kind)) {
    case oravex::RecordKind::kPublication: return "publication";
    case oravex::RecordKind::kAcknowledgement: return "acknowledgement";
    case oravex::RecordKind::kRegistration: return "registration";
  }
  return "unknown";
}

// A stamp for which StampUtc gives no text is shown as the bare number.
std::string StampText(std::int64_t stamp) {
  const std::string utc = StampUtc(stamp);
  return std::to_string(stamp) + (utc.empty() ? "" : " (" + utc + ")");
}

namespace {

std::u16string IdentityOf(const oravex::LogRecord& record) {
  std::size_t length = 0;
  // An identity that fills all kIdentityUnits has no zero after it, so the length is bounded too.
  // The bound is tested first, which keeps the loop from reading past the array.
  while (length < oravex::kIdentityUnits && record.identity[length] != 0) {
    ++length;
  }
  return std::u16string(record.identity, length);
}

}  // namespace

// A record with a wrong checksum is still shown, with the mismatch marked. JSON gives the same
// members for each kind, while text gives only those chosen for the kind.
std::string EventRecordLine(const oravex::LogRecord& record,
                            std::int64_t number, bool json) {
  const bool checksum_ok = oravex::RecordChecksum(record) == record.checksum;
  const double values[6] = {record.value1, record.value2, record.value3,
                            record.value4, record.value5, record.value6};
  const std::string identity = PrintableUtf8(IdentityOf(record));
  const std::int64_t offset = oravex::RecordOffset(number);
  if (json) {
    std::string line = "{\"record\":" + std::to_string(number) +
                       ",\"offset\":" + std::to_string(offset) +
                       ",\"record_no\":" + std::to_string(record.record_no) +
                       ",\"kind\":" + JsonString(EventKindName(record.kind)) +
                       ",\"kind_code\":" + std::to_string(record.kind) +
                       ",\"side\":" + std::to_string(record.side) +
                       ",\"pub_seq\":" + std::to_string(record.pub_seq) +
                       ",\"origin_seq\":" + std::to_string(record.origin_seq) +
                       ",\"subject_id\":" + std::to_string(record.subject_id) +
                       ",\"direction\":" + std::to_string(record.direction) +
                       ",\"values\":[";
    for (int i = 0; i < 6; ++i) {
      line += (i ? "," : "") + JsonNumber(values[i]);
    }
    line += "],\"identity\":" + JsonString(identity) +
            ",\"checksum_ok\":" + (checksum_ok ? "true" : "false") + "}";
    return line;
  }
  std::string line = "#" + std::to_string(number) + " @" +
                     std::to_string(offset) + " " +
                     EventKindName(record.kind);
  // The name alone would not tell one unknown kind from another, so the raw code follows it: kind
  // 7 adds "(7)".
  if (record.kind < 1 || record.kind > 3) {
    line += "(" + std::to_string(record.kind) + ")";
  }
  line += " side=" + std::to_string(record.side);
  // The stored number is shown only where it differs from the record's place in the file; the JSON
  // form has both in either case.
  if (record.record_no != number) {
    line += " record_no=" + std::to_string(record.record_no);
  }
  switch (static_cast<oravex::RecordKind>(record.kind)) {
    case oravex::RecordKind::kAcknowledgement:
      line += " pub_seq=" + std::to_string(record.pub_seq);
      break;
    case oravex::RecordKind::kRegistration:
      line += " identity=" + JsonString(identity);
      break;
    // Publications and unknown kinds share this form, so an unknown kind still shows its numbers.
    default:
      line += " pub_seq=" + std::to_string(record.pub_seq) +
              " origin_seq=" + std::to_string(record.origin_seq) +
              " subject_id=" + std::to_string(record.subject_id) +
              " direction=" + std::to_string(record.direction) + " values=";
      for (int i = 0; i < 6; ++i) line += (i ? "," : "") + PlainNumber(values[i]);
      break;
  }
  line += checksum_ok ? " checksum=ok" : " checksum=BAD";
  return line;
}

std::string ReservationRecordLine(const oravex::ReservationRecord& record,
                                  std::int64_t number, bool json) {
  oravex::RecordFields fields;
  const oravex::ReservationVerdict verdict =
      oravex::CheckReservationRecord(&record, sizeof record, &fields);
  const std::int64_t offset = oravex::kReservationLogShape.RecordOffset(number);
  const std::string key = LowerHex(record.key_hash, sizeof record.key_hash);
  oravex::Digest held;
  // held has contents to compare only if HeldKeyHash succeeds, so the && must keep this order.
  // key_hash must be at least as long as a Digest.
  const bool is_held = HeldKeyHash(&held) &&
                       std::equal(held.begin(), held.end(), record.key_hash);
  if (json) {
    // key_hash and check go in without JsonString, so their texts must need no escaping. The
    // arguments must match the format in order and width, as they pass through a variadic call.
    return Format("{\"record\":%" PRId64 ",\"offset\":%" PRId64
                  ",\"key_hash\":\"%s\",\"key_number\":%" PRId64
                  ",\"magic_number\":%" PRId32 ",\"check\":\"%s\""
                  ",\"held_by_mend\":%s}",
                  number, offset, key.c_str(), record.key_number,
                  record.magic_number, oravex::VerdictName(verdict),
                  is_held ? "true" : "false");
  }
  return Format("#%" PRId64 " @%" PRId64 " key_hash=%s key_number=%" PRId64
                " magic_number=%" PRId32 " check=%s%s",
                number, offset, key.c_str(), record.key_number,
                record.magic_number, oravex::VerdictName(verdict),
                is_held ? " held-by-mend" : "");
}

}  // namespace oxlog
