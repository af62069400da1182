/*
 * Turns text, numbers, bytes, time stamps and system error codes into strings for output.
 * JsonNumber and PlainNumber share RoundTrip and differ in what they give for NaN and infinity.
 * StampUtc and UnixUtc share DateTime, which splits seconds into a day and a time of day and has
 * CivilFromDays turn the day into a date. Nothing here keeps state, so calls may come in any
 * order.
 */
#include "output.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace oxlog {

std::string PrintableUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t unit = text[i];
    std::uint32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i steps over the low half, which would otherwise be printed again as U+FFFD.
      code = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// The shortest text that reads back as the same double: 10 is "10", not
// "1e+01".
std::string RoundTrip(double value) {
  char text[40];
  const std::to_chars_result end =
      std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminator, so the length comes from its end pointer.
  return std::string(text, end.ptr);
}

// Days since 1970-01-01 as a proleptic Gregorian date.
void CivilFromDays(std::int64_t days, std::int64_t* year, int* month,
                   int* day) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. For 1970-01-01, 719468 gives era 4, day_of_era 135080, year_of_era
  // 369, day_of_year 306 and shifted_month 10: January 1, and 369 + 1600 + 1 = 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 -
       day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3
                                               : shifted_month - 9);
  *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

std::string DateTime(std::int64_t seconds) {
  // Rounds down, where plain division would round towards zero: second -1 is day -1 with in_day
  // 86399, thus 1969-12-31 23:59:59.
  const std::int64_t days =
      (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const std::int64_t in_day = seconds - days * 86400;
  std::int64_t year = 0;
  int month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(year), month, day,
                static_cast<int>(in_day / 3600),
                static_cast<int>(in_day / 60 % 60),
                static_cast<int>(in_day % 60));
  return text;
}

}  // namespace

std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  return RoundTrip(value);
}

std::string PlainNumber(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return RoundTrip(value);
}

std::string LowerHex(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::string Grouped(std::int64_t count) {
  std::string digits = std::to_string(count);
  // A minus sign is not a digit to group: -123456 becomes "-123,456", not "-,123,456".
  const std::size_t first = digits[0] == '-' ? 1 : 0;
  // Works from the right, so an inserted comma never shifts a position still to come: 1234567 gets
  // commas at 4, then at 1.
  for (std::size_t at = digits.size(); at > first + 3;) {
    at -= 3;
    digits.insert(at, ",");
  }
  return digits;
}

std::string Counted(std::int64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string StampUtc(std::int64_t stamp) {
  if (stamp <= 0) return "";
  // 100-ns units from 1601-01-01 to 1970-01-01.
  constexpr std::int64_t kUnixEpoch = 116444736000000000LL;
  const std::int64_t since_1970 = stamp - kUnixEpoch;
  std::int64_t seconds = since_1970 / 10000000;
  std::int64_t fraction = since_1970 % 10000000;
  // Division rounds towards zero, so a stamp before 1970 leaves a negative remainder. One unit
  // before 1970 gives seconds 0 and fraction -1, turned into -1 and 9999999, which prints as
  // 23:59:59.9999999.
  if (fraction < 0) {
    fraction += 10000000;
    --seconds;
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%07lld",
                static_cast<long long>(fraction));
  return DateTime(seconds) + digits + " UTC";
}

std::string UnixUtc(std::int64_t seconds) { return DateTime(seconds) + " UTC"; }

std::string OsReason(std::uint32_t code) {
  return std::system_category().message(static_cast<int>(code));
}

}  // namespace oxlog
