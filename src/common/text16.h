// UTF-16 text routines shared by both services.
#ifndef ORAVEX_COMMON_TEXT16_H_
#define ORAVEX_COMMON_TEXT16_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "oravex.h"

namespace oravex {

// Units before the terminator, counting at most limit + 1 of them, so that a
// result above `limit` means "too long" without reading past that point.
std::size_t BoundedLength(const OX_CHAR* text, std::size_t limit);

// Units before the terminator.
std::size_t TextLength(const OX_CHAR* text);

// Copies `length` units of a caller's text.
std::u16string CopyText(const OX_CHAR* text, std::size_t length);

// Units of a fixed-size field before its first zero unit, at most `capacity`.
std::size_t FieldLength(const char16_t* field, std::size_t capacity);

// Strict conversions; false for an unpaired surrogate or invalid UTF-8.
bool ToUtf8(std::u16string_view text, std::string* out);
bool ToUtf16(std::string_view text, std::u16string* out);

}  // namespace oravex

#endif  // ORAVEX_COMMON_TEXT16_H_
