/*
 * Measures and copies 16-bit text, and converts between UTF-16 and UTF-8 one code point at a time.
 * Lengths count units, not characters, so a surrogate pair counts as two. Both conversions clear
 * the output and append as they go, so after a false return it holds whatever was converted before
 * the bad input.
 */
#include "common/text16.h"

#include <cstdint>

namespace oravex {

// With limit 3 and a longer text, the loop reads text[0] to text[3] and returns 4.
std::size_t BoundedLength(const OX_CHAR* text, std::size_t limit) {
  std::size_t length = 0;
  while (length <= limit && text[length] != 0) ++length;
  return length;
}

std::size_t TextLength(const OX_CHAR* text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

std::u16string CopyText(const OX_CHAR* text, std::size_t length) {
  std::u16string copy(length, u'\0');
  for (std::size_t i = 0; i < length; ++i) {
    copy[i] = static_cast<char16_t>(text[i]);
  }
  return copy;
}

// The capacity test comes first, so a field filled to its end without a zero is not read beyond
// it.
std::size_t FieldLength(const char16_t* field, std::size_t capacity) {
  std::size_t length = 0;
  while (length < capacity && field[length] != 0) ++length;
  return length;
}

bool ToUtf8(std::u16string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t unit = text[i];
    std::uint32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size()) return false;
      std::uint32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low half, which the next pass would otherwise reject as unpaired.
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return true;
}

bool ToUtf16(std::string_view text, std::u16string* out) {
  out->clear();
  out->reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Without the unsigned cast, a byte from 0x80 up could sign-extend and match no lead pattern.
    std::uint32_t lead = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t code;
    std::uint32_t minimum;
    if (lead < 0x80) {
      extra = 0, code = lead, minimum = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= extra; ++k) {
      std::uint32_t next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // `minimum` is the smallest code that needs this many bytes, so overlong forms fail: C0 AF
    // decodes to 0x2F, below 0x80.
    if (code < minimum || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    if (code >= 0x10000) {
      // The reverse of the pairing in ToUtf8: 0x1F600 leaves 0xF600, which splits into 0x3D and
      // 0x200, giving D83D DE00.
      code -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(code));
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace oravex
