// Builds the library's text type from ASCII or UTF-16 in tests.
#ifndef ORAVEX_TESTS_SUPPORT_OX_TEXT_H_
#define ORAVEX_TESTS_SUPPORT_OX_TEXT_H_

#include <string>

#include "oravex.h"

namespace oravex_test {

using OxString = std::basic_string<OX_CHAR>;

inline OxString Ox(const std::u16string& text) {
  return OxString(text.begin(), text.end());
}
inline OxString Ox(const char* ascii) {
  OxString text;
  for (const char* p = ascii; *p != 0; ++p) text.push_back(static_cast<OX_CHAR>(*p));
  return text;
}
inline std::u16string U16(const char* ascii) {
  std::u16string text;
  for (const char* p = ascii; *p != 0; ++p) text.push_back(static_cast<char16_t>(*p));
  return text;
}

}  // namespace oravex_test

#endif  // ORAVEX_TESTS_SUPPORT_OX_TEXT_H_
