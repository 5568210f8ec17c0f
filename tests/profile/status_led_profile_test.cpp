// The LED bytes of each build, one row per build. The expected line and level are
// written out here per build, not taken from the profile, so a wrong profile value fails.
#include <gtest/gtest.h>

#include <string>

#include "platform/status_led.h"
#include "test_support.h"
#include "text/build_profile.h"

namespace {

struct Expected {
  const prov::BuildProfile* profile;
  const char* name;
  unsigned line;
  unsigned other_line;  // the LED line of the other builds, which this one must not touch
  const char* on_level;
};

void PrintTo(const Expected& c, std::ostream* os) {
  *os << c.name;
}

// secretprov has no on level; steady_on there leaves the safe "0".
const Expected kExpected[] = {
    {&prov::kProfileFull, "macprov", 113, 114, "1"},      {&prov::kProfileBasicA, "basic A", 113, 114, "0"},
    {&prov::kProfileBasicB, "basic B", 113, 114, "1"},    {&prov::kProfileBasicC, "basic C", 114, 113, "1"},
    {&prov::kProfileSecret, "secretprov", 113, 114, "0"},
};

class StatusLedProfile : public ::testing::TestWithParam<Expected> {
 protected:
  void SetUp() override {
    PROV_REQUIRE_PATH_SEAM();
    board_.add_gpio(113);
    board_.add_gpio(114);
    ::setenv("PROV_BOARD_ROOT", board_.root().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PROV_BOARD_ROOT");
    if (IsSkipped()) return;
    // The other build's line is never touched by any operation.
    EXPECT_EQ(board_.gpio_direction(GetParam().other_line), "");
    EXPECT_EQ(board_.gpio_value(GetParam().other_line), "");
  }
  provtest::SimBoard board_;
};

TEST_P(StatusLedProfile, SetYellowOnLeavesTheBuildsLevelOnItsLine) {
  const Expected& e = GetParam();
  prov::StatusLed led(*e.profile);
  EXPECT_EQ(led.steady_on(), 0);
  EXPECT_EQ(board_.gpio_export(), std::to_string(e.line));
  EXPECT_EQ(board_.gpio_direction(e.line), "out");
  EXPECT_EQ(board_.gpio_value(e.line), e.on_level);
}

TEST_P(StatusLedProfile, SetYellowOffAndAStoppedBlinkLeaveZero) {
  const Expected& e = GetParam();
  provtest::write_text(board_.path("/sys/class/gpio/gpio" + std::to_string(e.line) + "/value"), "1");
  prov::StatusLed led(*e.profile);
  EXPECT_EQ(led.steady_off(), 0);
  EXPECT_EQ(board_.gpio_value(e.line), "0");

  for (const bool fast : {false, true}) {
    provtest::write_text(board_.path("/sys/class/gpio/gpio" + std::to_string(e.line) + "/value"), "1");
    provtest::write_text(board_.path("/sys/class/gpio/export"), "");
    if (fast) {
      led.blink_fast();
    } else {
      led.blink_slow();
    }
    led.stop_blink();
    EXPECT_EQ(board_.gpio_export(), std::to_string(e.line)) << (fast ? "fast" : "slow");
    EXPECT_EQ(board_.gpio_direction(e.line), "out") << (fast ? "fast" : "slow");
    EXPECT_EQ(board_.gpio_value(e.line), "0") << (fast ? "fast" : "slow");
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, StatusLedProfile, ::testing::ValuesIn(kExpected), [](const auto& tp) {
  std::string name = tp.param.name;
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
});

}  // namespace
