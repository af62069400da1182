// The one list of result codes: every negative code has its meaning there,
// and oravex.h, which a C host reads instead, says the same of each.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/result_codes.h"
#include "oravex.h"

namespace {

TEST(ResultCodesTest, EveryNegativeCodeHasOneMeaningUnderItsPublicName) {
  struct Case {
    std::int32_t code;
    const char* name;
  } cases[] = {
      {OX_E_IO, "OX_E_IO"},           {OX_E_CAPACITY, "OX_E_CAPACITY"},
      {OX_E_INCONSISTENT, "OX_E_INCONSISTENT"},
      {OX_E_MUTEX, "OX_E_MUTEX"},     {OX_E_BUSY, "OX_E_BUSY"},
      {OX_E_IDENTITY, "OX_E_IDENTITY"}, {OX_E_ARGUMENT, "OX_E_ARGUMENT"},
  };
  std::set<std::string> summaries;
  for (const Case& c : cases) {
    const oravex::ResultCodeMeaning* meaning = oravex::MeaningOf(c.code);
    ASSERT_NE(meaning, nullptr) << c.name;
    EXPECT_STREQ(meaning->name, c.name);
    summaries.insert(meaning->summary);
  }
  EXPECT_EQ(summaries.size(), std::size(cases));
  for (std::int64_t other : {-8, 0, 1, 2, 10}) {
    EXPECT_EQ(oravex::MeaningOf(other), nullptr) << other;
  }
}

// The public header cannot include the list, so its comments are held to
// it here: "#define OX_E_IO (-1) /* <what it covers> */".
TEST(ResultCodesTest, PublicHeaderSaysWhatTheListSaysOfEachCode) {
  std::ifstream file(ORAVEX_PUBLIC_HEADER);
  ASSERT_TRUE(file) << ORAVEX_PUBLIC_HEADER;
  std::stringstream text;
  text << file.rdbuf();
  const std::string header = text.str();
  for (const oravex::ResultCodeMeaning& meaning : oravex::kResultCodeMeanings) {
    const std::string define = std::string("#define ") + meaning.name + " (" +
                               std::to_string(meaning.code) + ")";
    const std::size_t at = header.find(define);
    ASSERT_NE(at, std::string::npos) << define;
    const std::size_t end_of_line = header.find('\n', at);
    const std::string line = header.substr(at, end_of_line - at);
    const std::size_t open = line.find("/* ");
    const std::size_t close = line.rfind(" */");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos)
        << line;
    EXPECT_EQ(line.substr(open + 3, close - open - 3), meaning.covers)
        << meaning.name;
  }
}

}  // namespace
