// The command-line parser of oxlog (UTF-16) and the demo (UTF-8): each
// case runs for both kinds of text, which must read a line alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

using oravex_tools::ArgumentFault;

// Widens one char at a time, which is right only for ASCII: the bytes of a longer UTF-8 character
// would become separate code units.
template <typename Char>
std::basic_string<Char> Text(const std::string& ascii) {
  return std::basic_string<Char>(ascii.begin(), ascii.end());
}

// One argument list and everything the parser must report for it. On a fault, `faulty` is the
// option's name alone, so "--flag=x" gives "--flag"; a flag that was given appears in `values`
// with an empty string.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  ArgumentFault fault;
  std::string faulty;
  bool help;
  std::vector<std::string> operands;
  std::map<std::string, std::string> values;
};

// Compares every field even when a fault is expected, so a case also fixes what was gathered
// before the parser stopped: {"--flag", "--value"} faults on "--value" and still keeps "--flag".
template <typename Char>
void CheckParse(const ParseCase& c) {
  std::vector<std::basic_string<Char>> args;
  for (const std::string& arg : c.args) args.push_back(Text<Char>(arg));
  const std::basic_string<Char> value_name = Text<Char>("--value");
  const std::basic_string<Char> flag_name = Text<Char>("--flag");
  // The bool tells whether the option takes a value. The names are held in local strings, so that
  // these pointers stay valid for the whole parse.
  const oravex_tools::KnownOption<Char> known[] = {{value_name.c_str(), true},
                                                   {flag_name.c_str(), false}};
  oravex_tools::ParsedArguments<Char> parsed;
  oravex_tools::ParseArguments(args, known, &parsed);
  EXPECT_EQ(parsed.fault, c.fault) << c.name;
  EXPECT_EQ(parsed.faulty, Text<Char>(c.faulty)) << c.name;
  EXPECT_EQ(parsed.help, c.help) << c.name;
  std::vector<std::basic_string<Char>> operands;
  for (const std::string& operand : c.operands) {
    operands.push_back(Text<Char>(operand));
  }
  EXPECT_EQ(parsed.operands, operands) << c.name;
  // Keyed by name, so a repeated option leaves a single entry: "--value=a" followed by "--value"
  // "b" must end as "b".
  std::map<std::basic_string<Char>, std::basic_string<Char>> values;
  for (const auto& [name, value] : c.values) {
    values[Text<Char>(name)] = Text<Char>(value);
  }
  EXPECT_EQ(parsed.values, values) << c.name;
}

TEST(CommandLineTest, ReadsOptionsFlagsAndOperandsAlikeInBothTexts) {
  constexpr ArgumentFault kNone = ArgumentFault::kNone;
  // Only the first '=' splits name from value, so "--value=a=b" yields "a=b". An option that needs
  // a value takes the next argument whatever it looks like, and a lone "-" is an operand.
  const ParseCase cases[] = {
      {"ValueAfterTheName", {"--value", "a"}, kNone, "", false, {},
       {{"--value", "a"}}},
      {"ValueAfterEquals", {"--value=a=b"}, kNone, "", false, {},
       {{"--value", "a=b"}}},
      {"EmptyValueAfterEquals", {"--value="}, kNone, "", false, {},
       {{"--value", ""}}},
      {"ValueThatLooksLikeAnOption", {"--value", "--flag"}, kNone, "", false,
       {}, {{"--value", "--flag"}}},
      {"LastValueWins", {"--value=a", "--value", "b"}, kNone, "", false, {},
       {{"--value", "b"}}},
      {"Flag", {"--flag"}, kNone, "", false, {}, {{"--flag", ""}}},
      {"OperandsInOrder", {"b", "--flag", "a", "-"}, kNone, "", false,
       {"b", "a", "-"}, {{"--flag", ""}}},
      {"DoubleDashEndsTheOptions", {"--", "--flag", "-h"}, kNone, "", false,
       {"--flag", "-h"}, {}},
      {"Help", {"a", "--help"}, kNone, "", true, {"a"}, {}},
      {"ShortHelp", {"-h"}, kNone, "", true, {}, {}},
      {"FlagGivenAValue", {"--flag=x"}, ArgumentFault::kValueToFlag, "--flag",
       false, {}, {}},
      {"UnknownOption", {"--other=1"}, ArgumentFault::kUnknownOption,
       "--other", false, {}, {}},
      {"UnknownShortOption", {"-x"}, ArgumentFault::kUnknownOption, "-x",
       false, {}, {}},
      {"MissingValue", {"--flag", "--value"}, ArgumentFault::kNoValue,
       "--value", false, {}, {{"--flag", ""}}},
      // The parser stops at a fault: help counts only when it came first.
      {"HelpBeforeAFault", {"-h", "--other"}, ArgumentFault::kUnknownOption,
       "--other", true, {}, {}},
      {"HelpAfterAFault", {"--other", "--help"},
       ArgumentFault::kUnknownOption, "--other", false, {}, {}},
  };
  for (const ParseCase& c : cases) {
    CheckParse<char>(c);
    CheckParse<char16_t>(c);
  }
}

TEST(CommandLineTest, FaultsReadAsTheToolsPrintThem) {
  EXPECT_EQ(oravex_tools::FaultText(ArgumentFault::kUnknownOption, "--x"),
            "unknown option --x");
  EXPECT_EQ(oravex_tools::FaultText(ArgumentFault::kValueToFlag, "--json"),
            "--json takes no value");
  EXPECT_EQ(oravex_tools::FaultText(ArgumentFault::kNoValue, "--base"),
            "--base needs a value");
}

// `value` counts only where `read` is true; the refused cases put 0 there as a filler.
struct DecimalCase {
  const char* text;
  std::size_t max_digits;
  std::int64_t low;
  std::int64_t high;
  bool read;
  std::int64_t value;
};

template <typename Char>
void CheckDecimal(const DecimalCase& c) {
  const std::basic_string<Char> text = Text<Char>(c.text);
  // Lies below every `low` in the table, so no accepted number can equal it; finding it afterwards
  // shows that a refused text left the output untouched.
  std::int64_t value = -42;
  EXPECT_EQ(oravex_tools::ParseDecimal<Char>(text, c.max_digits, c.low,
                                             c.high, &value),
            c.read)
      << '"' << c.text << '"';
  EXPECT_EQ(value, c.read ? c.value : -42) << '"' << c.text << '"';
}

TEST(CommandLineTest, NumbersAreAllDigitsWithinTheirBounds) {
  constexpr std::int64_t kMax = INT64_MAX;
  // Each limit is met from both sides. With 18 digits allowed, eighteen nines pass, while 1
  // followed by eighteen zeros fails on length although it is below kMax. With 19 allowed,
  // INT64_MAX passes and the next number must be refused, not wrapped. "-1" has a low of -5, so it
  // is the sign that is refused, not the range.
  const DecimalCase cases[] = {
      {"0", 18, 0, kMax, true, 0},
      {"007", 18, 0, kMax, true, 7},
      {"4096", 18, 1, 4096, true, 4096},
      {"4097", 18, 1, 4096, false, 0},
      {"0", 18, 1, 4096, false, 0},
      {"", 18, 0, kMax, false, 0},
      {"-1", 18, -5, kMax, false, 0},
      {"+1", 18, 0, kMax, false, 0},
      {" 1", 18, 0, kMax, false, 0},
      {"1 ", 18, 0, kMax, false, 0},
      {"1x", 18, 0, kMax, false, 0},
      {"999999999999999999", 18, 0, kMax, true, 999999999999999999},
      {"1000000000000000000", 18, 0, kMax, false, 0},
      {"9223372036854775807", 19, 1, kMax, true, kMax},
      {"9223372036854775808", 19, 1, kMax, false, 0},
      {"99999999999999999999", 30, 0, kMax, false, 0},
  };
  for (const DecimalCase& c : cases) {
    CheckDecimal<char>(c);
    CheckDecimal<char16_t>(c);
  }
}

}  // namespace
