/*
 * Checks how settings are derived from environment variables, using lookups backed by a map
 * instead of the process environment. Each case states its variables in full, so the results don't
 * depend on the shell or terminal that runs the tests. Presence, exact spelling and precedence
 * between variables are what the cases tell apart.
 */
#include "faithfulness/runner/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace faithfulness {
namespace {

// The lambda owns the map by move, so the lookup stays valid after the temporary argument is gone.
EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

TEST(SettingsTest, AbortOnErrorIsSetByPresenceAlone) {
  EXPECT_FALSE(abortOnErrorSetting(environmentOf({})));
  EXPECT_TRUE(abortOnErrorSetting(environmentOf({{"TLA_FAITHFULNESS_ABORT_ON_ERROR", ""}})));
  // "0" is no way to switch the setting off; only absence is.
  EXPECT_TRUE(abortOnErrorSetting(environmentOf({{"TLA_FAITHFULNESS_ABORT_ON_ERROR", "0"}})));
}

TEST(SettingsTest, LevelNamesNormaliseAfterTheFirstCharacter) {
  EXPECT_EQ(normalizeLevelName("PRINT_ALL"), "Printall");
  EXPECT_EQ(normalizeLevelName("PrintFailures"), "Printfailures");
  // A leading underscore survives because the first character is kept as it is.
  EXPECT_EQ(normalizeLevelName("_PRINT"), "_print");
  EXPECT_EQ(normalizeLevelName("print_none"), "printnone");
  EXPECT_EQ(normalizeLevelName(""), "");
}

TEST(SettingsTest, OutputLevelAcceptsNamesInTheirNormalisedForms) {
  struct Case {
    std::string value;
    OutputLevel level;
  };
  const std::vector<Case> cases = {
      {"PRINT_ALL", OutputLevel::printAll},
      {"PRINTALL", OutputLevel::printAll},
      {"PrintAll", OutputLevel::printAll},
      {"Print_All", OutputLevel::printAll},
      {"PRINT_FAILURES", OutputLevel::printFailures},
      {"PrintFailures", OutputLevel::printFailures},
      {"PRINT_NONE", OutputLevel::printNone},
      {"P_R_I_N_T_NONE", OutputLevel::printNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outputLevelSetting(environmentOf({{"TLA_FAITHFULNESS_OUTPUT_LEVEL", c.value}})),
              c.level)
        << c.value;
  }
  // An absent variable gives the default, whereas an empty one is rejected by the test below.
  EXPECT_EQ(outputLevelSetting(environmentOf({})), OutputLevel::printAll);
}

TEST(SettingsTest, OutputLevelRejectsOtherValuesWithTheRawValue) {
  // Each value differs after normalising: "pRINT_ALL" gives "printall" against "Printall", and the
  // leading space of " PRINT_ALL" counts as the kept first character, so the P is lowered.
  for (const std::string value : {"print_all", "pRINT_ALL", "PRINT_SOME", "", " PRINT_ALL"}) {
    try {
      (void)outputLevelSetting(environmentOf({{"TLA_FAITHFULNESS_OUTPUT_LEVEL", value}}));
      ADD_FAILURE() << "accepted '" << value << "'";
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid enum value: " + value);
    }
  }
}

TEST(SettingsTest, ColourSettingOverridesNoColourAndTheTerminal) {
  struct Case {
    std::map<std::string, std::string> variables;
    bool terminal;
    bool colour;
  };
  // "Always" isn't recognised because the comparison is case-sensitive, so the terminal flag
  // decides. The last two rows show that a present TLA_FAITHFULNESS_COLOR, even with an unknown
  // value, takes NO_COLOR out of play.
  const std::vector<Case> cases = {
      {{}, true, true},
      {{}, false, false},
      {{{"TLA_FAITHFULNESS_COLOR", "always"}}, false, true},
      {{{"TLA_FAITHFULNESS_COLOR", "never"}}, true, false},
      {{{"TLA_FAITHFULNESS_COLOR", "Always"}}, false, false},
      {{{"TLA_FAITHFULNESS_COLOR", ""}}, true, true},
      {{{"NO_COLOR", ""}}, true, false},
      {{{"NO_COLOR", "0"}}, true, false},
      {{{"NO_COLOR", "1"}, {"TLA_FAITHFULNESS_COLOR", "other"}}, true, true},
      {{{"NO_COLOR", "1"}, {"TLA_FAITHFULNESS_COLOR", "always"}}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(colourSetting(environmentOf(c.variables), c.terminal), c.colour)
        << ::testing::PrintToString(c.variables) << (c.terminal ? " terminal" : " pipe");
  }
}

}  // namespace
}  // namespace faithfulness
