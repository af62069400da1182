// The command line of one oxlog command, read by the parser that oxlog
// and the demo share (command_line.h).
#ifndef ORAVEX_TOOLS_OXLOG_ARGUMENTS_H_
#define ORAVEX_TOOLS_OXLOG_ARGUMENTS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "command_line.h"

namespace oxlog {

using Args = std::vector<std::u16string>;
using KnownOption = oravex_tools::KnownOption<char16_t>;
using ParsedArgs = oravex_tools::ParsedArguments<char16_t>;

// False with *error set for an unknown option, a missing value, or a value
// given to a flag.
bool ParseArgs(const Args& args, std::initializer_list<KnownOption> known,
               ParsedArgs* parsed, std::string* error);

// A non-negative decimal number of at most 18 digits.
bool ParseCount(const std::u16string& text, std::int64_t* value);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_ARGUMENTS_H_
