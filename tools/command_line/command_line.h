// The command lines of oxlog and the demo: options as "--name value" or
// "--name=value", flags as "--name", "--help" or "-h", "--" ending the
// options, and the operands in order. oxlog reads its arguments as UTF-16
// and the demo as UTF-8, so the parser takes either kind of string; it
// needs nothing but the standard library, as the demo links nothing of the
// library's own.
#ifndef ORAVEX_TOOLS_COMMAND_LINE_COMMAND_LINE_H_
#define ORAVEX_TOOLS_COMMAND_LINE_COMMAND_LINE_H_

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace oravex_tools {

template <typename Char>
struct KnownOption {
  const Char* name;  // with its leading "--"
  bool takes_value;
};

enum class ArgumentFault : std::int32_t {
  kNone,
  kUnknownOption,  // "unknown option NAME"
  kValueToFlag,    // "NAME takes no value"
  kNoValue,        // "NAME needs a value"
};

template <typename Char>
struct ParsedArguments {
  using Text = std::basic_string<Char>;

  // --help or -h before "--" and before any fault.
  bool help = false;
  std::vector<Text> operands;
  std::map<Text, Text> values;  // flags map to ""
  ArgumentFault fault = ArgumentFault::kNone;
  Text faulty;  // the option named by the fault

  bool Has(const Char* name) const { return values.count(name) != 0; }
};

// `known` is any list of KnownOption<Char>. Stops at the first fault,
// which *parsed then names.
template <typename Char, typename KnownOptions>
void ParseArguments(const std::vector<std::basic_string<Char>>& args,
                    const KnownOptions& known, ParsedArguments<Char>* parsed) {
  using Text = std::basic_string<Char>;
  const Text end_of_options = {Char('-'), Char('-')};
  const Text help = {Char('-'), Char('-'), Char('h'), Char('e'), Char('l'),
                     Char('p')};
  const Text short_help = {Char('-'), Char('h')};
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Text& arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != Char('-')) {
      parsed->operands.push_back(arg);
      continue;
    }
    if (arg == end_of_options) {
      options_ended = true;
      continue;
    }
    if (arg == help || arg == short_help) {
      parsed->help = true;
      continue;
    }
    const std::size_t equals = arg.find(Char('='));
    const Text name = arg.substr(0, equals);
    const KnownOption<Char>* option = nullptr;
    for (const KnownOption<Char>& candidate : known) {
      if (name == candidate.name) option = &candidate;
    }
    ArgumentFault fault = ArgumentFault::kNone;
    if (option == nullptr) {
      fault = ArgumentFault::kUnknownOption;
    } else if (!option->takes_value) {
      if (equals != Text::npos) {
        fault = ArgumentFault::kValueToFlag;
      } else {
        parsed->values[name] = Text();
      }
    } else if (equals != Text::npos) {
      parsed->values[name] = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      parsed->values[name] = args[++i];
    } else {
      fault = ArgumentFault::kNoValue;
    }
    if (fault != ArgumentFault::kNone) {
      parsed->fault = fault;
      parsed->faulty = name;
      return;
    }
  }
}

// What the fault says of the option, given as printable UTF-8.
inline std::string FaultText(ArgumentFault fault, const std::string& name) {
  switch (fault) {
    case ArgumentFault::kNone: break;
    case ArgumentFault::kUnknownOption: return "unknown option " + name;
    case ArgumentFault::kValueToFlag: return name + " takes no value";
    case ArgumentFault::kNoValue: return name + " needs a value";
  }
  return std::string();
}

// All of `text` as decimal digits, without a sign, at most `max_digits` of
// them, from `low` to `high`.
template <typename Char>
bool ParseDecimal(std::basic_string_view<Char> text, std::size_t max_digits,
                  std::int64_t low, std::int64_t high, std::int64_t* value) {
  constexpr std::size_t kMostDigits = 19;  // as many as INT64_MAX has
  if (text.empty() || text.size() > max_digits || text.size() > kMostDigits) {
    return false;
  }
  char digits[kMostDigits];
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < Char('0') || text[i] > Char('9')) return false;
    digits[i] = static_cast<char>(text[i]);
  }
  std::int64_t result = 0;
  const std::from_chars_result end =
      std::from_chars(digits, digits + text.size(), result);
  if (end.ec != std::errc() || result < low || result > high) return false;
  *value = result;
  return true;
}

}  // namespace oravex_tools

#endif  // ORAVEX_TOOLS_COMMAND_LINE_COMMAND_LINE_H_
