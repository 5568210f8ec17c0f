// The LED bytes of each build: built once per profile. The expected line and level are
// written out here per build, not taken from the profile, so a wrong profile value fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "build_profile.h"
#include "status_led.h"
#include "test_support.h"

namespace {

struct Expected {
  const prov::BuildProfile* profile;
  const char* name;
  unsigned line;
  unsigned other_line;  // the LED line of the other builds, which this one must not touch
  const char* on_level;
};

// secretprov has no on level; set_yellow_on there leaves the safe "0".
const Expected kExpected[] = {
    {&prov::kProfileFull, "macprov", 113, 114, "1"},      {&prov::kProfileBasicA, "basic A", 113, 114, "0"},
    {&prov::kProfileBasicB, "basic B", 113, 114, "1"},    {&prov::kProfileBasicC, "basic C", 114, 113, "1"},
    {&prov::kProfileSecret, "secretprov", 113, 114, "0"},
};

const Expected& expected() {
  for (const Expected& e : kExpected) {
    if (e.profile == &prov::build_profile()) return e;
  }
  std::abort();
}

class StatusLedProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    PROV_REQUIRE_PATH_SEAM();
    board_.add_gpio(113);
    board_.add_gpio(114);
    ::setenv("PROV_BOARD_ROOT", board_.root().c_str(), 1);
  }
  void TearDown() override {
    prov::stop_yellow_blink();
    ::unsetenv("PROV_BOARD_ROOT");
    if (IsSkipped()) return;
    // The other build's line is never touched by any operation.
    EXPECT_EQ(board_.gpio_direction(expected().other_line), "");
    EXPECT_EQ(board_.gpio_value(expected().other_line), "");
  }
  provtest::SimBoard board_;
};

TEST_F(StatusLedProfile, SetYellowOnLeavesTheBuildsLevelOnItsLine) {
  const Expected& e = expected();
  SCOPED_TRACE(e.name);
  EXPECT_EQ(prov::set_yellow_on(), 0);
  EXPECT_EQ(board_.gpio_export(), std::to_string(e.line));
  EXPECT_EQ(board_.gpio_direction(e.line), "out");
  EXPECT_EQ(board_.gpio_value(e.line), e.on_level);
}

TEST_F(StatusLedProfile, SetYellowOffAndAStoppedBlinkLeaveZero) {
  const Expected& e = expected();
  SCOPED_TRACE(e.name);
  provtest::write_text(board_.path("/sys/class/gpio/gpio" + std::to_string(e.line) + "/value"), "1");
  EXPECT_EQ(prov::set_yellow_off(), 0);
  EXPECT_EQ(board_.gpio_value(e.line), "0");

  for (const bool fast : {false, true}) {
    provtest::write_text(board_.path("/sys/class/gpio/gpio" + std::to_string(e.line) + "/value"), "1");
    provtest::write_text(board_.path("/sys/class/gpio/export"), "");
    if (fast) {
      prov::start_yellow_fast_blink();
    } else {
      prov::start_yellow_blink();
    }
    prov::stop_yellow_blink();
    EXPECT_EQ(board_.gpio_export(), std::to_string(e.line)) << (fast ? "fast" : "slow");
    EXPECT_EQ(board_.gpio_direction(e.line), "out") << (fast ? "fast" : "slow");
    EXPECT_EQ(board_.gpio_value(e.line), "0") << (fast ? "fast" : "slow");
  }
}

}  // namespace
