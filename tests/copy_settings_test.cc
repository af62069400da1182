/*
 * Pins down how oravex::ParseCopySettings reduces an identity string to one int, with each table
 * row run as a test of its own. In these rows an identity without an upper-case STOPS= field gives
 * -1, one that has the field but breaks the grammar gives -2, and a good one gives the STOPS
 * digit, or 4 for REVERSE=1 with STOPS=0.
 */
#include <gtest/gtest.h>

#include "channel/copy_settings.h"

namespace {

struct SettingsCase {
  const char16_t* identity;
  int expected;
};

class CopySettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(CopySettingsTest, ReducesIdentityToItsCode) {
  // A failure also prints the identity's length in UTF-16 units, which gives away a trailing
  // space.
  EXPECT_EQ(oravex::ParseCopySettings(GetParam().identity), GetParam().expected)
      << std::u16string(GetParam().identity).size();
}

INSTANTIATE_TEST_SUITE_P(
    Examples, CopySettingsTest,
    ::testing::Values(
        SettingsCase{u"desk-7", -1}, SettingsCase{u"desk-7|REVERSE=0", -1},
        SettingsCase{u"desk-7|REVERSE=0|STOPS=2", 2},
        SettingsCase{u"desk-7|REVERSE=1|STOPS=0", 4},
        SettingsCase{u"desk-7|REVERSE=1|night|STOPS=0", 4},
        SettingsCase{u"|REVERSE=0|STOPS=0", 0},
        SettingsCase{u"desk-7|stops=1", -1},
        SettingsCase{u"desk-7|STOPS=1", -2},
        SettingsCase{u"desk-7|REVERSE=1|STOPS=2", -2},
        SettingsCase{u"desk-7|REVERSE=0|STOPS=4", -2},
        SettingsCase{u"desk-7|REVERSE=0|STOPS=12", -2},
        SettingsCase{u"desk-7|REVERSE=0|STOPS=1 ", -2},
        SettingsCase{u"desk-7|REVERSE=01|STOPS=1", -2},
        SettingsCase{u"desk-7|REVERSE=2|STOPS=0", -2},
        SettingsCase{u"desk-7|REVERSE=0|REVERSE=0|STOPS=1", -2},
        SettingsCase{u"desk-7|REVERSE=0|STOPS=1|STOPS=1", -2},
        // Edges of the grammar: S missing, R at the very end.
        SettingsCase{u"desk-7|REVERSE=0|STOPS=", -2},
        SettingsCase{u"|STOPS=3|REVERSE=0", -2},
        SettingsCase{u"x|REVERSE=0|STOPS=3", 3}));

}  // namespace
