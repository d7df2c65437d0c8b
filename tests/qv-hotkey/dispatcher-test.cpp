/*
 * Sends JSON requests to the helper inside the test process and checks both the lines it answers
 * with and what it did to the fake hot keys, monitor and permissions behind test_. Each test calls
 * start() before its first request. Where a whole reply is compared, an extra, missing or renamed
 * field fails the test. Time moves only through advance(), which returns the lines written
 * meanwhile, so hold and timeout limits are checked to the millisecond without sleeping.
 */
#include "qv-hotkey/permissions.h"
#include "tests/qv-hotkey/helper-fixture.h"

namespace qv_hotkey {
namespace {

// The id is handed back as it came, whatever its JSON type: an object returns as the same object,
// and a request without an id gets null.
TEST_F(HelperTest, PingAndIdEcho) {
  start();
  EXPECT_EQ(reply({{"id", 1}, {"op", "ping"}}),
            json({{"id", 1}, {"ok", true}, {"helper", "qv-hotkey"}, {"version", "0.4.0"}, {"stream", true},
                  {"tap", true}, {"hold", true}, {"level", true}}));
  EXPECT_EQ(reply({{"op", "ping"}})["id"], nullptr);
  EXPECT_EQ(reply({{"id", {{"a", 1}}}, {"op", "ping"}})["id"], json({{"a", 1}}));
}

TEST_F(HelperTest, UnknownAndMissingOps) {
  start();
  // Op names match by exact case, so "Ping" is unknown and comes back as sent. An op that is not a
  // string, or is absent, is reported as an empty string instead.
  EXPECT_EQ(reply({{"id", 2}, {"op", "Ping"}}), json({{"id", 2}, {"error", "unknown-op"}, {"op", "Ping"}}));
  EXPECT_EQ(reply({{"id", 3}, {"op", 5}}), json({{"id", 3}, {"error", "unknown-op"}, {"op", ""}}));
  EXPECT_EQ(reply({{"id", 4}}), json({{"id", 4}, {"error", "unknown-op"}, {"op", ""}}));
}

TEST_F(HelperTest, PermissionsSettingsAndRequests) {
  start();
  EXPECT_EQ(reply({{"id", 1}, {"op", "permissions"}}),
            json({{"id", 1}, {"mic", "notDetermined"}, {"accessibility", false}, {"postEvent", false}}));
  // Status 7 lies outside the four named values and must still give a word, "unknown", rather than
  // an error.
  const std::pair<int, const char*> names[] = {{0, "notDetermined"}, {1, "restricted"}, {2, "denied"},
                                               {3, "authorized"}, {7, "unknown"}};
  for (const auto& [status, name] : names) {
    test_->permissions->mic_ = status;
    EXPECT_EQ(reply({{"op", "permissions"}})["mic"], name);
  }
  EXPECT_EQ(reply({{"id", 2}, {"op", "requestAccessibility"}}), json({{"id", 2}, {"accessibility", false}}));
  // The fake records the prompt argument of each accessibility query; the last one must be true,
  // since this op has to make the system ask the user.
  EXPECT_EQ(test_->permissions->prompts_.back(), true);
  // With this answer set, the fake's request also turns on its stored grant, which is why the
  // plain permissions query below then reports true.
  test_->permissions->postEventAnswer_ = true;
  EXPECT_EQ(reply({{"id", 3}, {"op", "requestPostEvent"}}), json({{"id", 3}, {"postEvent", true}}));
  EXPECT_EQ(reply({{"op", "permissions"}})["postEvent"], true);

  // Only the exact pane names select a pane. Wrong case, a trailing NUL (10 letters plus NUL makes
  // the length 11), a number or no pane at all fall back to the general privacy page.
  const std::pair<json, const char*> panes[] = {{"accessibility", "?Privacy_Accessibility"},
                                                {"microphone", "?Privacy_Microphone"},
                                                {"inputMonitoring", "?Privacy_ListenEvent"},
                                                {"Microphone", "?Privacy"},
                                                {std::string("microphone\0", 11), "?Privacy"},
                                                {nullptr, "?Privacy"},
                                                {7, "?Privacy"}};
  for (const auto& [pane, suffix] : panes) {
    json request = {{"id", 4}, {"op", "openSettings"}};
    // A null entry stands for a request with no pane field, not for one whose pane is null.
    if (!pane.is_null()) request["pane"] = pane;
    EXPECT_EQ(reply(request), json({{"id", 4}, {"ok", false}}));
    const std::string url = test_->permissions->opened_.back();
    EXPECT_EQ(url, std::string(kPrivacySettingsUrl) + suffix);
  }
  test_->permissions->openResult_ = true;
  EXPECT_EQ(reply({{"id", 5}, {"op", "openSettings"}, {"pane", "microphone"}})["ok"], true);
}

// The fake stores the new status and calls back before requestMic returns. The reply must carry
// the word for the stored status, which the callback's plain granted flag could not supply, and no
// timeout timer may be left waiting.
TEST_F(HelperTest, RequestMicAnswersWithTheStatusReadAgain) {
  start();
  test_->permissions->micAnswer_ = kMicDenied;
  EXPECT_EQ(send({{"id", 1}, {"op", "requestMic"}}), (std::vector<json>{{{"id", 1}, {"mic", "denied"}}}));
  EXPECT_EQ(loop_->timerCount(), 0u);
}

TEST_F(HelperTest, RequestMicAnswersAfterABoundedWaitWhenTheSystemNeverCallsBack) {
  start();
  // Without an answer the fake keeps the callback in unanswered_, so only the helper's own timer
  // can end the request.
  test_->permissions->micAnswer_.reset();
  EXPECT_TRUE(send({{"id", 1}, {"op", "requestMic"}}).empty());
  EXPECT_TRUE(advance(kMicAnswerWaitMs - 1).empty());
  EXPECT_EQ(advance(1), (std::vector<json>{{{"id", 1}, {"mic", "notDetermined"}}}));
  // A late answer writes nothing more.
  for (auto& done : test_->permissions->unanswered_) done(true);
  // A late callback may post its work to the loop, so the posted blocks have to run before the
  // check for silence means anything.
  loop_->runPending();
  EXPECT_TRUE(lines().empty());
}

TEST_F(HelperTest, ArmValidatesAndRepliesPerKeyKind) {
  start();
  EXPECT_EQ(reply({{"id", 1}, {"op", "arm"}}), json({{"id", 1}, {"error", "bad-key"}, {"key", ""}}));
  // Unlike a bad op, a key of the wrong type is echoed unchanged, here as the number 5.
  EXPECT_EQ(reply({{"id", 1}, {"op", "arm"}, {"key", 5}}), json({{"id", 1}, {"error", "bad-key"}, {"key", 5}}));
  EXPECT_EQ(reply({{"id", 1}, {"op", "arm"}, {"key", "hyper+a"}}),
            json({{"id", 1}, {"error", "bad-key"}, {"key", "hyper+a"}}));
  // Record defaults to true and stream to false. The modifiers are a sum: 256 for cmd plus 512 for
  // shift gives 768.
  EXPECT_EQ(reply({{"id", 2}, {"op", "arm"}, {"key", "cmd+shift+space"}}),
            json({{"id", 2}, {"ok", true}, {"key", "cmd+shift+space"}, {"keyCode", 49}, {"modifiers", 768},
                  {"record", true}, {"stream", false}}));
  // Streaming depends on recording: stream is asked for here, but the reply says false because
  // record is false.
  EXPECT_EQ(reply({{"id", 3}, {"op", "arm"}, {"key", "f5"}, {"record", false}, {"stream", true}}),
            json({{"id", 3}, {"ok", true}, {"key", "f5"}, {"keyCode", 96}, {"modifiers", 0}, {"record", false},
                  {"stream", false}}));
  // Re-arming replaced the earlier key.
  ASSERT_EQ(test_->hotKeys->registered().size(), 1u);
  // The armed key is registered under id 1 and the tap key under id 2; the pair holds key code and
  // modifiers.
  EXPECT_EQ(test_->hotKeys->registered().at(1), std::make_pair(96u, 0u));

  // A lone option key is watched through the monitor instead of being registered as a hot key,
  // hence key code -1 and an empty registration table. The name is matched without regard to case
  // or outer spaces, yet echoed as given.
  EXPECT_EQ(reply({{"id", 4}, {"op", "arm"}, {"key", " Option "}, {"stream", true}}),
            json({{"id", 4}, {"ok", true}, {"key", " Option "}, {"keyCode", -1}, {"modifiers", 2048},
                  {"record", true}, {"stream", true}, {"hold", true}, {"holdMs", 300}, {"trusted", false}}));
  EXPECT_TRUE(test_->hotKeys->registered().empty());
  EXPECT_TRUE(test_->monitor->active());
  // A number that no 64-bit integer holds is no integer: the default, not a bound.
  const std::pair<json, int> holds[] = {{50, 100},    {100, 100},   {5000, 2000},  {2000, 2000},
                                        {450, 450},   {450.5, 300}, {"500", 300},  {700.0, 700},
                                        {1e300, 300}, {-1e300, 300}, {1e19, 300}, {json::parse("18446744073709551615"), 300}};
  // Integers are clamped to 100..2000, so 50 gives 100 and 5000 gives 2000. A float with a whole
  // value counts, so 700.0 gives 700, while 450.5 and the string "500" give the default 300. The
  // last entry is parsed as an unsigned number above the signed 64-bit maximum, and also gives
  // 300.
  for (const auto& [given, expected] : holds) {
    EXPECT_EQ(reply({{"op", "arm"}, {"key", "alt"}, {"holdMs", given}})["holdMs"], expected) << given;
  }
}

TEST_F(HelperTest, ArmFailuresAndConflicts) {
  start();
  test_->hotKeys->failHandler(true);
  EXPECT_EQ(reply({{"id", 1}, {"op", "arm"}, {"key", "cmd+a"}})["status"], -1);
  test_->hotKeys->failHandler(false);
  // The fake fails one registration with this status and then works again; the reply must pass the
  // status on unchanged.
  test_->hotKeys->failNextRegistration(-9878);
  EXPECT_EQ(reply({{"id", 1}, {"op", "arm"}, {"key", "cmd+a"}}),
            json({{"id", 1}, {"error", "register-failed"}, {"status", -9878}, {"key", "cmd+a"}}));

  test_->monitor->failAdd(true);
  EXPECT_EQ(reply({{"id", 2}, {"op", "arm"}, {"key", "alt"}}),
            json({{"id", 2}, {"error", "register-failed"}, {"status", -1}, {"key", "alt"}, {"detail", "monitor"}}));
  // A monitor failure is reported as an error, yet the hold stays armed without a hot-key spec, so
  // holdInput can still drive it. The release below is accepted for that reason.
  EXPECT_TRUE(helper_->holdArmed());
  EXPECT_FALSE(helper_->armedSpec());
  EXPECT_EQ(reply({{"id", 3}, {"op", "holdInput"}, {"input", "release"}}), json({{"id", 3}, {"ok", true}}));
  test_->monitor->failAdd(false);

  // The tap key holds cmd+shift+space: arming it fails and the armed key stays.
  EXPECT_EQ(reply({{"op", "arm"}, {"key", "f6"}})["ok"], true);
  // The order of modifiers in the text does not matter: this gives code 49 and modifiers 768, the
  // same pair as "cmd+shift+space", so the arm request that follows collides with it.
  EXPECT_EQ(reply({{"id", 4}, {"op", "tap"}, {"key", "shift+cmd+space"}}),
            json({{"id", 4}, {"ok", true}, {"key", "shift+cmd+space"}, {"keyCode", 49}, {"modifiers", 768}}));
  EXPECT_EQ(reply({{"id", 5}, {"op", "arm"}, {"key", "cmd+shift+space"}}),
            json({{"id", 5}, {"error", "register-failed"}, {"status", 0}, {"key", "cmd+shift+space"},
                  {"detail", "in-use-by-tap"}}));
  EXPECT_EQ(helper_->armedSpec()->name, "f6");

  // The hold key counts as code 0 with the option modifier.
  EXPECT_EQ(reply({{"op", "arm"}, {"key", "alt"}})["ok"], true);
  // "alt+a" is also code 0 with modifiers 2048, so it equals the pair that stands for the hold and
  // is refused before any registration, with status 0.
  EXPECT_EQ(reply({{"id", 6}, {"op", "tap"}, {"key", "alt+a"}}),
            json({{"id", 6}, {"error", "register-failed"}, {"status", 0}, {"key", "alt+a"},
                  {"detail", "in-use-by-arm"}}));
  EXPECT_EQ(reply({{"id", 7}, {"op", "tap"}}), json({{"id", 7}, {"error", "bad-key"}, {"key", ""}}));
  // A failed tap registration drops the earlier tap key.
  test_->hotKeys->failNextRegistration(-9879);
  EXPECT_EQ(reply({{"id", 8}, {"op", "tap"}, {"key", "ctrl+t"}})["status"], -9879);
  EXPECT_FALSE(helper_->tapSpec());
  // Id 2 is the tap key's slot; it must be empty, so the earlier cmd+shift+space no longer fires.
  EXPECT_EQ(test_->hotKeys->registered().count(2), 0u);
}

TEST_F(HelperTest, HoldInputOperation) {
  start();
  EXPECT_EQ(reply({{"id", 1}, {"op", "holdInput"}, {"input", "option"}}), json({{"id", 1}, {"error", "not-holding"}}));
  // With recording off, the keydown event is the only line the hold produces below.
  reply({{"op", "arm"}, {"key", "alt"}, {"record", false}});
  // Input names are matched by exact case, unlike the key names of arm, so "Option" is refused
  // even while a hold is armed.
  for (const json& bad : {json("Option"), json(3), json(nullptr)}) {
    EXPECT_EQ(reply({{"id", 2}, {"op", "holdInput"}, {"input", bad}}),
              json({{"id", 2}, {"error", "bad-request"}, {"detail", "input"}}));
  }
  EXPECT_EQ(reply({{"id", 3}, {"op", "holdInput"}, {"input", "option"}}), json({{"id", 3}, {"ok", true}}));
  // No holdMs was given, so the press becomes a hold at the default 300 ms.
  EXPECT_EQ(advance(300), (std::vector<json>{{{"event", "keydown"}}}));
  EXPECT_EQ(reply({{"id", 4}, {"op", "disarm"}}), json({{"id", 4}, {"ok", true}}));
  // The input itself is valid; it is refused because disarm removed the hold, even one already
  // under way.
  EXPECT_EQ(reply({{"id", 5}, {"op", "holdInput"}, {"input", "release"}})["error"], "not-holding");
}

TEST_F(HelperTest, AKeyOpOrInputHoldingANulNamesNothing) {
  start();
  reply({{"op", "arm"}, {"key", "alt"}, {"record", false}});  // holdInput needs the hold
  // Joining std::string values keeps the NUL and what follows it; a plain C string literal would
  // end at the NUL and test nothing.
  const auto withNul = [](const std::string& before, const std::string& after) { return before + '\0' + after; };
  struct Case {
    json request;
    json reply;
  };
  // The NUL sits at the end, in the middle or before extra text. Comparing these as C strings
  // would accept them as "ping", "f5" or "cmd+a". The echoed op and key keep the NUL, so replies
  // must carry the full length.
  const std::vector<Case> cases = {
      {{{"id", 1}, {"op", withNul("ping", "")}}, {{"id", 1}, {"error", "unknown-op"}, {"op", withNul("ping", "")}}},
      {{{"id", 2}, {"op", "arm"}, {"key", withNul("f5", "")}}, {{"id", 2}, {"error", "bad-key"}, {"key", withNul("f5", "")}}},
      {{{"id", 3}, {"op", "arm"}, {"key", withNul("alt", "")}}, {{"id", 3}, {"error", "bad-key"}, {"key", withNul("alt", "")}}},
      {{{"id", 4}, {"op", "arm"}, {"key", withNul("cmd", "+a")}}, {{"id", 4}, {"error", "bad-key"}, {"key", withNul("cmd", "+a")}}},
      {{{"id", 5}, {"op", "arm"}, {"key", withNul("cmd+a", "x")}}, {{"id", 5}, {"error", "bad-key"}, {"key", withNul("cmd+a", "x")}}},
      {{{"id", 6}, {"op", "tap"}, {"key", withNul("ctrl+t", "")}}, {{"id", 6}, {"error", "bad-key"}, {"key", withNul("ctrl+t", "")}}},
      {{{"id", 7}, {"op", "holdInput"}, {"input", withNul("option", "")}},
       {{"id", 7}, {"error", "bad-request"}, {"detail", "input"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.request), c.reply) << c.request.dump();
  // Nothing was registered, the hold stays armed and no hold began.
  EXPECT_TRUE(test_->hotKeys->registered().empty());
  EXPECT_FALSE(helper_->tapSpec());
  EXPECT_TRUE(helper_->holdArmed());
  // 2000 ms is the longest hold time allowed, so a hold begun by the refused input would have
  // written its keydown by now.
  EXPECT_TRUE(advance(2000).empty());
}

// Disarm gives up only the armed key, while shutdown gives up the tap key too, answers, and then
// ends the loop with status 0.
TEST_F(HelperTest, ShutdownRepliesAndEndsTheLoop) {
  start();
  reply({{"op", "arm"}, {"key", "cmd+a"}});
  reply({{"op", "tap"}, {"key", "cmd+b"}});
  EXPECT_EQ(reply({{"id", 1}, {"op", "disarm"}}), json({{"id", 1}, {"ok", true}}));
  EXPECT_EQ(test_->hotKeys->registered().size(), 1u);  // the tap key stays
  EXPECT_EQ(reply({{"id", 2}, {"op", "shutdown"}}), json({{"id", 2}, {"ok", true}}));
  EXPECT_TRUE(test_->hotKeys->registered().empty());
  EXPECT_TRUE(loop_->quitting());
  EXPECT_EQ(loop_->status(), 0);
}

// The end of input cleans up as shutdown does, but no request is waiting for an answer, so nothing
// may be written.
TEST_F(HelperTest, EndOfInputDropsTheKeysWithoutALine) {
  start();
  reply({{"op", "arm"}, {"key", "cmd+a"}});
  helper_->endOfInput();
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(test_->hotKeys->registered().empty());
  EXPECT_TRUE(loop_->quitting());
}

}  // namespace
}  // namespace qv_hotkey
