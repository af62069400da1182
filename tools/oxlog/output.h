// Turning log contents into lines for people and for JSON Lines readers.
#ifndef ORAVEX_TOOLS_OXLOG_OUTPUT_H_
#define ORAVEX_TOOLS_OXLOG_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oxlog {

// UTF-8 for printing; an unpaired surrogate becomes U+FFFD, since a damaged
// identity must still be shown.
std::string PrintableUtf8(std::u16string_view text);

// A JSON string literal, quotes included.
std::string JsonString(std::string_view utf8);

// A double as JSON: shortest round-trip text, or null for NaN and infinity,
// which JSON cannot carry.
std::string JsonNumber(double value);

// The same double for people: "nan" and "inf" spelled out.
std::string PlainNumber(double value);

std::string LowerHex(const std::uint8_t* bytes, std::size_t count);

// A count with its thousands grouped: "1,000,000".
std::string Grouped(std::int64_t count);

// "1 record", "2 records": `noun` is the singular, the plural adds "s".
std::string Counted(std::int64_t count, const char* noun);

// A library stamp (100-ns units since 1601-01-01 UTC) as
// "2026-12-21 03:04:05.1234567 UTC"; empty for a stamp of 0 or less.
std::string StampUtc(std::int64_t stamp);

// Seconds since 1970-01-01 UTC as "2026-12-21 03:04:05 UTC".
std::string UnixUtc(std::int64_t seconds);

// The operating system's text for an error code of errno (POSIX) or
// GetLastError (Windows).
std::string OsReason(std::uint32_t code);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_OUTPUT_H_
