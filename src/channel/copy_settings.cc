/*
 * Finds both markers by search, checks the single digit after each and packs the digits into one
 * code. A missing STOPS marker is the only case that counts as no settings, even if REVERSE is
 * present.
 */
#include "channel/copy_settings.h"

namespace oravex {
namespace {

constexpr std::u16string_view kStops = u"|STOPS=";
constexpr std::u16string_view kReverse = u"|REVERSE=";

bool OccursTwice(std::u16string_view text, std::u16string_view marker,
                 std::size_t first) {
  return text.find(marker, first + 1) != std::u16string_view::npos;
}

}  // namespace

std::int32_t ParseCopySettings(std::u16string_view text) {
  std::size_t stops = text.find(kStops);
  if (stops == std::u16string_view::npos) return kNoCopySettings;
  if (OccursTwice(text, kStops, stops)) return kMalformedCopySettings;
  std::size_t s_at = stops + kStops.size();
  if (s_at >= text.size() || text[s_at] < u'0' || text[s_at] > u'3') {
    return kMalformedCopySettings;
  }
  // The STOPS digit must end the text, so REVERSE can only stand before it.
  if (s_at != text.size() - 1) return kMalformedCopySettings;
  std::size_t reverse = text.find(kReverse);
  if (reverse == std::u16string_view::npos) return kMalformedCopySettings;
  if (OccursTwice(text, kReverse, reverse)) return kMalformedCopySettings;
  std::size_t r_at = reverse + kReverse.size();
  if (r_at >= text.size() || (text[r_at] != u'0' && text[r_at] != u'1')) {
    return kMalformedCopySettings;
  }
  if (r_at + 1 >= text.size() || text[r_at + 1] != u'|') {
    return kMalformedCopySettings;
  }
  std::int32_t r = text[r_at] - u'0';
  std::int32_t s = text[s_at] - u'0';
  // R = 1 is allowed only with S = 0, so "|REVERSE=1|STOPS=0" gives 4 and "|REVERSE=0|STOPS=3"
  // gives 3.
  if (r == 1 && s != 0) return kMalformedCopySettings;
  return s + 4 * r;
}

}  // namespace oravex
