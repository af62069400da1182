// The command line of one command: options as "--name value" or
// "--name=value", flags as "--name", "--" ending the options, and the
// operands in order.
#ifndef ORAVEX_TOOLS_OXLOG_ARGUMENTS_H_
#define ORAVEX_TOOLS_OXLOG_ARGUMENTS_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace oxlog {

using Args = std::vector<std::u16string>;

struct KnownOption {
  const char16_t* name;  // with its leading "--"
  bool takes_value;
};

struct ParsedArgs {
  bool help = false;  // --help or -h before "--"
  std::vector<std::u16string> operands;
  std::map<std::u16string, std::u16string> values;  // flags map to ""

  bool Has(const char16_t* name) const { return values.count(name) != 0; }
};

// False with *error set for an unknown option, a missing value, or a value
// given to a flag.
bool ParseArgs(const Args& args, std::initializer_list<KnownOption> known,
               ParsedArgs* parsed, std::string* error);

// A non-negative decimal number of at most 18 digits.
bool ParseCount(const std::u16string& text, std::int64_t* value);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_ARGUMENTS_H_
