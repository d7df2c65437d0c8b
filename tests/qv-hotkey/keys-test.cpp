/*
 * Follows hot keys from raw key events to the lines the helper writes. A registered hot key
 * reports keydown at once and keyup after a debounce, while a tap key reports presses alone.
 * Arming a lone Option key starts the hold machine instead, fed by the global monitor or by the
 * holdInput operation: it reports keydown once Option has been held long enough, and another key,
 * click or modifier spoils the hold until Option is released. Each event is followed by a run of
 * the loop, so its effects are visible before the next step.
 */
#include "tests/qv-hotkey/helper-fixture.h"

namespace qv_hotkey {
namespace {

class KeysTest : public HelperTest {
 protected:
  void press(std::uint32_t code, std::uint32_t modifiers, bool down) {
    // A press that reaches no registered key would make later checks for silence meaningless, so
    // it fails here.
    ASSERT_TRUE(test_->hotKeys->send(code, modifiers, down));
    loop_->runPending();
  }
  void flags(std::uint64_t value) { monitor(kFlagsChanged, value); }
  void monitor(int type, std::uint64_t value = 0) {
    // Whether a monitor took the event is not checked, unlike in press().
    test_->monitor->send({type, value});
    loop_->runPending();
  }
};

// The debounce is 60 ms. The release at 100 is undone by the press at 159, the next one comes at
// 259, and keyup follows at 319. heldMs therefore runs from the first press to the end of the
// debounce.
TEST_F(KeysTest, ReleaseIsDebouncedAndAPressWithinItContinuesTheHold) {
  start();
  reply({{"op", "arm"}, {"key", "cmd+shift+space"}, {"record", false}});
  press(49, 768, true);
  EXPECT_EQ(lines(), (std::vector<json>{{{"event", "keydown"}}}));
  advance(100);
  press(49, 768, false);
  EXPECT_TRUE(advance(59).empty());
  press(49, 768, true);  // within the debounce
  press(49, 768, true);  // a repeat while held
  EXPECT_TRUE(advance(100).empty());
  press(49, 768, false);
  EXPECT_TRUE(advance(59).empty());
  EXPECT_EQ(advance(1), (std::vector<json>{{{"event", "keyup"}, {"heldMs", 319}}}));
  // A release with the key up does nothing.
  press(49, 768, false);
  EXPECT_TRUE(advance(100).empty());
}

// The tap event repeats the key as the request spelled it and carries the loop's time. Its release
// writes nothing, and f5 counts as held throughout.
TEST_F(KeysTest, TapKeyReportsPressesOnlyAndLeavesTheArmedKeyAlone) {
  start();
  reply({{"op", "arm"}, {"key", "f5"}, {"record", false}});
  reply({{"op", "tap"}, {"key", "Ctrl+T"}});
  press(96, 0, true);
  lines();
  advance(10);
  press(17, kControlKey, true);
  const auto out = lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["event"], "tap");
  EXPECT_EQ(out[0]["key"], "Ctrl+T");
  EXPECT_DOUBLE_EQ(out[0]["at"].get<double>(), loop_->nowMs());
  press(17, kControlKey, false);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(helper_->keyIsDown());
  EXPECT_EQ(reply({{"id", 1}, {"op", "untap"}}), json({{"id", 1}, {"ok", true}}));
  EXPECT_FALSE(test_->hotKeys->send(17, kControlKey, true));
}

TEST_F(KeysTest, ArmDuringAPressTearsDownWithoutAKeyup) {
  start();
  reply({{"op", "arm"}, {"key", "f5"}, {"record", false}});
  press(96, 0, true);
  press(96, 0, false);
  EXPECT_EQ(lines().size(), 1u);
  // The new arm falls within the debounce of f5, so a keyup is still pending. It must be dropped
  // with the old key, or it would seem to belong to f6.
  reply({{"op", "arm"}, {"key", "f6"}, {"record", false}});
  EXPECT_TRUE(advance(100).empty());
  EXPECT_FALSE(helper_->keyIsDown());
}

// The hold machine through the global monitor.
class HoldTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    start();
    // reply() also takes the arm's own line out of the output, so the tests start with none
    // waiting.
    reply({{"op", "arm"}, {"key", "alt"}, {"record", false}});
  }
};

TEST_F(HoldTest, ShortPressSendsNothing) {
  flags(kOptionFlag);
  advance(100);
  flags(0);
  EXPECT_TRUE(advance(1000).empty());
}

// The default hold time is 300 ms. heldMs counts from keydown, not from the press, so a release at
// 1000 gives 700. Unlike a hot key, the release is reported without a debounce.
TEST_F(HoldTest, HeldOptionSendsKeydownThenKeyup) {
  flags(kOptionFlag);
  EXPECT_TRUE(advance(299).empty());
  EXPECT_EQ(advance(1), (std::vector<json>{{{"event", "keydown"}}}));
  flags(kOptionFlag);  // stays held
  advance(700);
  flags(0);
  EXPECT_EQ(lines(), (std::vector<json>{{{"event", "keyup"}, {"heldMs", 700}}}));
}

TEST_F(HoldTest, KeyAfterKeydownCancelsAndTheNextReleaseIsSilent) {
  flags(kOptionFlag);
  advance(300);
  lines();
  advance(50);
  // The hold was already announced, so it is withdrawn with a cancel that takes the place of the
  // keyup.
  monitor(kKeyDown, kOptionFlag);
  EXPECT_EQ(lines(), (std::vector<json>{{{"event", "cancel"}, {"why", "key"}, {"heldMs", 50}}}));
  flags(kOptionFlag);  // spoiled: no new hold
  EXPECT_TRUE(advance(1000).empty());
  flags(0);
  EXPECT_TRUE(lines().empty());
  flags(kOptionFlag);
  EXPECT_EQ(advance(300), (std::vector<json>{{{"event", "keydown"}}}));
}

TEST_F(HoldTest, ClicksAndModifiersCancelWithTheirNames) {
  const std::pair<int, const char*> spoilers[] = {
      {kLeftMouseDown, "click"}, {kRightMouseDown, "click"}, {kOtherMouseDown, "click"}};
  for (const auto& [type, why] : spoilers) {
    flags(kOptionFlag);
    advance(300);
    lines();
    monitor(type, kOptionFlag);
    EXPECT_EQ(lines(), (std::vector<json>{{{"event", "cancel"}, {"why", why}, {"heldMs", 0}}}));
    // Releasing Option clears the spoiled state; without this the next round would get no keydown.
    flags(0);
  }
  flags(kOptionFlag);
  advance(300);
  lines();
  advance(20);
  flags(kOptionFlag | kShiftFlag);
  EXPECT_EQ(lines(), (std::vector<json>{{{"event", "cancel"}, {"why", "modifier"}, {"heldMs", 20}}}));
}

// Both orders are tried: Shift joining Option before the 300 ms are up, and Option joining Shift.
// Going back to Option alone is not a fresh press, so no hold starts until the flags have been
// seen without Option.
TEST_F(HoldTest, OptionWithAnotherModifierNeverStartsAHoldUntilReleased) {
  for (bool optionFirst : {true, false}) {
    if (optionFirst) {
      flags(kOptionFlag);
      advance(100);
      flags(kOptionFlag | kShiftFlag);
    } else {
      flags(kShiftFlag);
      advance(100);
      flags(kOptionFlag | kShiftFlag);
    }
    advance(100);
    flags(kOptionFlag);  // Shift released, Option kept
    EXPECT_TRUE(advance(1000).empty());
    flags(0);
    EXPECT_TRUE(lines().empty());
  }
  // Function and command count as other modifiers too; caps lock does not.
  flags(kOptionFlag | kFunctionFlag);
  // Ends the spoiled press, so that the next flags count as a new one.
  flags(0);
  flags(kOptionFlag | 0x10000);
  EXPECT_EQ(advance(300), (std::vector<json>{{{"event", "keydown"}}}));
}

// No keydown has been sent at 100 ms, so there is nothing to cancel and the click passes in
// silence.
TEST_F(HoldTest, ClickBeforeTheHoldTimeSpoilsUntilRelease) {
  flags(kOptionFlag);
  advance(100);
  monitor(kLeftMouseDown, kOptionFlag);
  EXPECT_TRUE(advance(1000).empty());
  flags(kOptionFlag);
  EXPECT_TRUE(advance(1000).empty());
  flags(0);
  flags(kOptionFlag);
  EXPECT_EQ(advance(300), (std::vector<json>{{{"event", "keydown"}}}));
}

// Only input that arrives while Option is down may spoil a hold; otherwise ordinary typing would
// block the next one.
TEST_F(HoldTest, KeysWithOptionUpChangeNothing) {
  monitor(kKeyDown);
  monitor(kLeftMouseDown);
  EXPECT_TRUE(lines().empty());
  flags(kOptionFlag);
  EXPECT_EQ(advance(300), (std::vector<json>{{{"event", "keydown"}}}));
}

TEST_F(HoldTest, HoldInputOperationDrivesTheSameMachine) {
  EXPECT_EQ(reply({{"id", 1}, {"op", "holdInput"}, {"input", "release"}}), json({{"id", 1}, {"ok", true}}));
  reply({{"id", 2}, {"op", "holdInput"}, {"input", "option"}});
  EXPECT_EQ(advance(300), (std::vector<json>{{{"event", "keydown"}}}));
  advance(250);
  // The keyup is written while the request is being served, ahead of its reply.
  EXPECT_EQ(send({{"id", 3}, {"op", "holdInput"}, {"input", "release"}}),
            (std::vector<json>{{{"event", "keyup"}, {"heldMs", 250}}, {{"id", 3}, {"ok", true}}}));
}

TEST_F(HoldTest, HoldTimeFollowsTheArm) {
  // Arming again replaces the hold from SetUp. With the monitor turned off, holdInput is what
  // feeds the machine.
  reply({{"op", "arm"}, {"key", "opt"}, {"record", false}, {"holdMs", 1000}, {"monitor", false}});
  EXPECT_FALSE(test_->monitor->active());
  reply({{"op", "holdInput"}, {"input", "option"}});
  EXPECT_TRUE(advance(999).empty());
  EXPECT_EQ(advance(1), (std::vector<json>{{{"event", "keydown"}}}));
}

TEST_F(HoldTest, MonitorIsRemovedWithTheHold) {
  reply({{"op", "disarm"}});
  EXPECT_FALSE(test_->monitor->active());
  EXPECT_FALSE(helper_->holdArmed());
}

}  // namespace
}  // namespace qv_hotkey
