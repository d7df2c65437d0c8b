/*
 * Drives the inject operation from request to reply: it saves the pasteboard, places the text,
 * posts the paste keystroke and later puts the saved contents back. The restore waits for its
 * delay and, after a real paste, for the target to fetch the text, with a bounded grace time. The
 * reply is written only when that is settled, so most tests send a request, move the test clock to
 * just before the deadline and then over it. Overlapping injections share one saved original,
 * which the last of them restores.
 */
#include "tests/qv-hotkey/helper-fixture.h"

namespace qv_hotkey {
namespace {

class InjectTest : public HelperTest {
 protected:
  // The base SetUp comes first because it opens the descriptors the helper writes to, and start()
  // creates test_, which the lines after it use. Posting is allowed by default, so a test of
  // refusal has to switch it off.
  void SetUp() override {
    HelperTest::SetUp();
    start();
    test_->permissions->postEvent_ = true;
    test_->pasteboard->seed({original()});
  }
  // One item with two types, so a restore that brought back only the plain text would fail the
  // comparison.
  static PasteboardItem original() { return {{{kStringType, "mine"}, {"public.rtf", "{\\rtf mine}"}}}; }
  static PasteboardItem text(const std::string& t) { return {{{kStringType, t}}}; }
};

// With no restoreMs the delay is 300 ms. The fetch at 100 ms does not shorten it: nothing is
// written at 299, and the reply comes at 300. items() looks at the contents without counting as a
// fetch, while read() plays the pasting program.
TEST_F(InjectTest, PastesRestoresAfterTheTargetFetchedAndReplies) {
  EXPECT_TRUE(send({{"id", 1}, {"op", "inject"}, {"text", "hello"}}).empty());
  EXPECT_EQ(test_->keystrokes->log(), std::vector<std::string>{"cmd+v"});
  EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{text("hello")});
  advance(100);
  EXPECT_EQ(test_->pasteboard->read(), std::vector<PasteboardItem>{text("hello")});  // the paste
  EXPECT_TRUE(advance(199).empty());
  EXPECT_EQ(advance(1), (std::vector<json>{{{"id", 1}, {"ok", true}, {"posted", true}, {"restored", true},
                                           {"dryRun", false}}}));
  EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{original()});
}

// The 50 ms delay is long over at 500 ms, but restoring then would make a slow target paste the
// old contents. The fetch itself sets off the restore, so the reply is there without the clock
// moving.
TEST_F(InjectTest, WaitsPastTheDelayForTheFetchThenRestoresAtOnce) {
  send({{"id", 1}, {"op", "inject"}, {"text", "slow"}, {"restoreMs", 50}});
  EXPECT_TRUE(advance(500).empty());
  EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{text("slow")});
  test_->pasteboard->read();
  EXPECT_EQ(lines(), (std::vector<json>{{{"id", 1}, {"ok", true}, {"posted", true}, {"restored", true},
                                        {"dryRun", false}}}));
  EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{original()});
}

// The restore may not wait for ever: it comes at the delay plus kFetchGraceMs, and still reports
// restored as true.
TEST_F(InjectTest, RestoresAfterABoundedWaitWhenNothingFetches) {
  send({{"id", 1}, {"op", "inject"}, {"text", "lost"}, {"restoreMs", 1000}});
  EXPECT_TRUE(advance(1000 + kFetchGraceMs - 1).empty());
  EXPECT_EQ(advance(1)[0]["restored"], true);
  EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{original()});
}

TEST_F(InjectTest, DryRunRestoresAfterTheDelayWithoutAKeystroke) {
  // Each pair is the value sent and the delay that results. Numbers below 50, negative ones
  // included, are raised to 50, and a value that is not a number gives the default 300. No one
  // reads the pasteboard here, so a dry run is seen not to wait for a fetch.
  const std::pair<json, double> delays[] = {{0, 50}, {50, 50}, {1000, 1000}, {-5, 50}, {"100", 300}};
  int id = 0;
  for (const auto& [restoreMs, delay] : delays) {
    json request = {{"id", ++id}, {"op", "inject"}, {"text", "dry"}, {"dryRun", true}, {"restoreMs", restoreMs}};
    EXPECT_TRUE(send(request).empty());
    EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{text("dry")});
    EXPECT_TRUE(advance(delay - 1).empty()) << restoreMs;
    EXPECT_EQ(advance(1), (std::vector<json>{{{"id", id}, {"ok", true}, {"posted", false}, {"restored", true},
                                             {"dryRun", true}}}))
        << restoreMs;
    EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{original()});
  }
  EXPECT_TRUE(test_->keystrokes->log().empty());
}

TEST_F(InjectTest, ARestoreTimeNoIntegerHoldsIsTheDefault) {
  // Whole numbers past the 64-bit range: each is the default 300 ms, also for an
  // injection whose restore a later one has taken over.
  const json times[] = {1e300, 1e19, -1e300, -1e19, json::parse("18446744073709551615"),
                        json::parse("9223372036854775808")};
  int id = 0;
  for (const json& restoreMs : times) {
    const int first = ++id;
    send({{"id", first}, {"op", "inject"}, {"text", "far"}, {"dryRun", true}, {"restoreMs", restoreMs}});
    advance(20);
    send({{"id", ++id}, {"op", "inject"}, {"text", "next"}, {"dryRun", true}, {"restoreMs", 1000}});
    // The first injection started at 0 and the second at 20. The first answers at 20 + 279 + 1 =
    // 300, and the second at 300 + 720 = 1020, its own start plus 1000.
    EXPECT_TRUE(advance(279).empty()) << restoreMs;
    EXPECT_EQ(advance(1), (std::vector<json>{{{"id", first}, {"ok", true}, {"posted", false}, {"restored", false},
                                             {"dryRun", true}}}))
        << restoreMs;
    EXPECT_EQ(advance(720), (std::vector<json>{{{"id", id}, {"ok", true}, {"posted", false}, {"restored", true},
                                               {"dryRun", true}}}))
        << restoreMs;
    EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{original()});
  }
}

TEST_F(InjectTest, ATextHoldingANulGoesOnThePasteboardWhole) {
  // The lengths are given explicitly because building a string from a bare literal would stop at
  // the first NUL.
  for (const std::string& t : {std::string("a\0b", 3), std::string(1, '\0'), std::string("line\n\0", 6)}) {
    send({{"id", 1}, {"op", "inject"}, {"text", t}});
    EXPECT_EQ(test_->pasteboard->read(), std::vector<PasteboardItem>{text(t)});
    EXPECT_EQ(advance(300), (std::vector<json>{{{"id", 1}, {"ok", true}, {"posted", true}, {"restored", true},
                                               {"dryRun", false}}}));
    EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{original()});
  }
}

// Nothing was saved, yet the restore must still remove the injected text.
TEST_F(InjectTest, EmptyPasteboardEndsEmpty) {
  test_->pasteboard->seed({});
  send({{"id", 1}, {"op", "inject"}, {"text", "x"}, {"dryRun", true}});
  advance(300);
  EXPECT_TRUE(test_->pasteboard->items().empty());
}

TEST_F(InjectTest, WithoutPostEventAccessRestoresAtOnceAndFails) {
  test_->permissions->postEvent_ = false;
  EXPECT_EQ(send({{"id", 1}, {"op", "inject"}, {"text", "x"}}),
            (std::vector<json>{{{"id", 1},
                                {"error", "post-event-denied"},
                                {"hint", "grant Accessibility (System Settings, Privacy and Security) and try again"}}}));
  EXPECT_TRUE(test_->keystrokes->log().empty());
  EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{original()});
  // Access is now granted but posting itself fails, which has to end in the same error and the
  // same cleanup. With no timers left, no late restore can overwrite what the user copies next.
  test_->permissions->postEvent_ = true;
  test_->keystrokes->fail(true);
  EXPECT_EQ(send({{"id", 2}, {"op", "inject"}, {"text", "x"}})[0]["error"], "post-event-denied");
  EXPECT_EQ(loop_->timerCount(), 0u);
}

TEST_F(InjectTest, MissingTextIsABadRequest) {
  // Null stands for leaving the field out; the other two are sent as values of the wrong type.
  for (const json& bad : {json(nullptr), json(5), json::array()}) {
    json request = {{"id", 1}, {"op", "inject"}};
    if (!bad.is_null()) request["text"] = bad;
    EXPECT_EQ(send(request), (std::vector<json>{{{"id", 1}, {"error", "bad-request"}, {"detail", "text missing"}}}));
  }
}

// The second injection arrives while "first" is on the pasteboard. If it saved what it found
// there, the user would end up with "first", so it takes over the contents saved by the first one.
// Its own 100 ms run from 20 to 120.
TEST_F(InjectTest, ASecondInjectKeepsTheUsersOriginalContents) {
  send({{"id", 1}, {"op", "inject"}, {"text", "first"}, {"restoreMs", 100}});
  advance(20);
  test_->pasteboard->read();
  send({{"id", 2}, {"op", "inject"}, {"text", "second"}, {"restoreMs", 100}});
  // The first one's time is over: it hands the restore on and says so.
  EXPECT_EQ(advance(80), (std::vector<json>{{{"id", 1}, {"ok", true}, {"posted", true}, {"restored", false},
                                            {"dryRun", false}}}));
  EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{text("second")});
  test_->pasteboard->read();
  EXPECT_EQ(advance(20)[0]["restored"], true);
  EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{original()});
}

TEST_F(InjectTest, ShutdownCarriesOutAPendingRestoreFirst) {
  send({{"id", 1}, {"op", "inject"}, {"text", "x"}, {"restoreMs", 1000}});
  // The restore skips both the delay and the wait for a fetch, and its reply precedes the one to
  // shutdown.
  EXPECT_EQ(send({{"id", 2}, {"op", "shutdown"}}),
            (std::vector<json>{{{"id", 1}, {"ok", true}, {"posted", true}, {"restored", true}, {"dryRun", false}},
                               {{"id", 2}, {"ok", true}}}));
  EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{original()});
}

// Ending the input has the same effect on a pending restore, but only the inject has a reply to
// write.
TEST_F(InjectTest, EndOfInputCarriesOutAPendingRestore) {
  send({{"id", 1}, {"op", "inject"}, {"text", "x"}, {"restoreMs", 1000}});
  helper_->endOfInput();
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(test_->pasteboard->items(), std::vector<PasteboardItem>{original()});
}

TEST_F(InjectTest, AFailedRestoreIsReported) {
  send({{"id", 1}, {"op", "inject"}, {"text", "x"}, {"dryRun", true}});
  // Set after the inject has placed its text, so that the failure falls on the restore.
  test_->pasteboard->failWrites(true);
  EXPECT_EQ(advance(300)[0]["restored"], false);
}

}  // namespace
}  // namespace qv_hotkey
