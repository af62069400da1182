// The copy settings at the end of an identity text: "|REVERSE=" R, then
// "|STOPS=" S as the text's last unit. Both sides must carry the same code.
#ifndef ORAVEX_CHANNEL_COPY_SETTINGS_H_
#define ORAVEX_CHANNEL_COPY_SETTINGS_H_

#include <cstdint>
#include <string_view>

namespace oravex {

constexpr std::int32_t kNoCopySettings = -1;
constexpr std::int32_t kMalformedCopySettings = -2;

// S + 4 * R for well-formed settings (0 to 4), kNoCopySettings when the text
// has no "|STOPS=", kMalformedCopySettings otherwise.
std::int32_t ParseCopySettings(std::u16string_view text);

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_COPY_SETTINGS_H_
