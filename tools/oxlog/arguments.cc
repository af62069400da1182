/*
 * Splits a command's arguments into operands, a help flag and option values in one left-to-right
 * pass that stops at the first error, and leaves it to the caller to pass numeric values on to
 * ParseCount.
 */
#include "arguments.h"

#include "output.h"

namespace oxlog {

bool ParseArgs(const Args& args, std::initializer_list<KnownOption> known,
               ParsedArgs* parsed, std::string* error) {
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::u16string& arg = args[i];
    // A lone "-" is too short to be an option and counts as an operand.
    if (options_ended || arg.size() < 2 || arg[0] != u'-') {
      parsed->operands.push_back(arg);
      continue;
    }
    if (arg == u"--") {
      options_ended = true;
      continue;
    }
    if (arg == u"--help" || arg == u"-h") {
      parsed->help = true;
      continue;
    }
    const std::size_t equals = arg.find(u'=');
    const std::u16string name = arg.substr(0, equals);
    const KnownOption* option = nullptr;
    for (const KnownOption& candidate : known) {
      if (name == candidate.name) option = &candidate;
    }
    if (option == nullptr) {
      *error = "unknown option " + PrintableUtf8(name);
      return false;
    }
    if (!option->takes_value) {
      if (equals != std::u16string::npos) {
        *error = PrintableUtf8(name) + " takes no value";
        return false;
      }
      parsed->values[name] = u"";
    } else if (equals != std::u16string::npos) {
      parsed->values[name] = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it stands, even when it starts with "-"; a repeated option
      // keeps its last value.
      parsed->values[name] = args[++i];
    } else {
      *error = PrintableUtf8(name) + " needs a value";
      return false;
    }
  }
  return true;
}

bool ParseCount(const std::u16string& text, std::int64_t* value) {
  // Eighteen nines still fit in 64 bits, so the loop cannot overflow; *value stays untouched on
  // failure.
  if (text.empty() || text.size() > 18) return false;
  std::int64_t result = 0;
  for (char16_t unit : text) {
    if (unit < u'0' || unit > u'9') return false;
    result = result * 10 + (unit - u'0');
  }
  *value = result;
  return true;
}

}  // namespace oxlog
