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

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_OUTPUT_H_
