/*
 * Adapts the shared command-line parser to UTF-16 arguments, turning a parse fault into a
 * printable error text and reading counts as bounded decimals.
 */
#include "arguments.h"

#include "output.h"

namespace oxlog {

bool ParseArgs(const Args& args, std::initializer_list<KnownOption> known,
               ParsedArgs* parsed, std::string* error) {
  oravex_tools::ParseArguments(args, known, parsed);
  if (parsed->fault == oravex_tools::ArgumentFault::kNone) return true;
  *error =
      oravex_tools::FaultText(parsed->fault, PrintableUtf8(parsed->faulty));
  return false;
}

bool ParseCount(const std::u16string& text, std::int64_t* value) {
  // Eighteen nines stay below INT64_MAX, so an accepted text cannot overflow.
  return oravex_tools::ParseDecimal<char16_t>(text, 18, 0, INT64_MAX, value);
}

}  // namespace oxlog
