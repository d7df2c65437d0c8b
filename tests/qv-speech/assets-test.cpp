/*
 * Sends status, install and warm requests to a helper whose speech services are played from a JSON
 * script, and compares the JSON lines that come back. The script sets module statuses,
 * reservations and failures, and a second request on the same helper shows what the first left
 * cached or installed. Status and install cover the dictation and the transcriber module together,
 * so the lesser status decides. Time stands still unless a test moves it, so elapsed times can be
 * compared exactly; the download test moves it while the request runs on another thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/qv-speech/speech-test-support.h"

namespace {

using qv_speech::json;
using speechtest::ScriptedHelper;

TEST(Status, ReportsEachModuleTheLesserStatusAndSortedLocales) {
  // The assets are filed under "fr-FR" and requested as "fr_FR", so the two spellings must lead to
  // the same entry. One module installed and one only supported gives "supported" for the pair.
  ScriptedHelper h({{"assets", {{"fr-FR", {{"dictation", "installed"}, {"transcriber", "supported"}}}}},
                    {"installedLocales", {"fr_FR", "en_US"}},
                    {"supportedLocales", {"fr_FR", "de_DE", "en_US"}}});
  EXPECT_EQ(h.serve({{"id", 1}, {"op", "status"}, {"locale", "fr_FR"}}),
            LINES({{"id", 1},
                               {"locale", "fr_FR"},
                               {"status", "supported"},
                               {"dictation", "installed"},
                               {"transcriber", "supported"},
                               {"installed", {"en_US", "fr_FR"}},
                               {"supported", {"de_DE", "en_US", "fr_FR"}}}));
  // A missing id comes back as null, and a locale that is not a string falls back to en_US. That
  // locale is in both lists, yet its status is "unsupported", because statuses come from the
  // scripted assets and not from the lists.
  const auto defaulted = h.serve({{"op", "status"}, {"locale", 3}});
  EXPECT_EQ(defaulted.at(0)["id"], nullptr);
  EXPECT_EQ(defaulted.at(0)["locale"], "en_US");
  EXPECT_EQ(defaulted.at(0)["status"], "unsupported");
}

TEST(Install, ReservesInstalledAssetsThenAnswersFromTheCache) {
  ScriptedHelper h(speechtest::installedScript());
  const json reserved = {{"id", "a"}, {"event", "asset"}, {"locale", "en_US"}, {"state", "installed"}, {"ms", 0},
                         {"reserved", true}};
  EXPECT_EQ(h.serve({{"id", "a"}, {"op", "install"}}), LINES(reserved));
  const json cached = {{"id", "b"}, {"event", "asset"}, {"locale", "en_US"}, {"state", "installed"}, {"ms", 0},
                       {"cached", true}};
  // The whole line is compared, so an answer from the cache must carry "cached" and leave out
  // "reserved".
  EXPECT_EQ(h.serve({{"id", "b"}, {"op", "install"}}), LINES(cached));
}

TEST(Install, AnAlreadyReservedLocaleIsNotReservedAgainButSaysSo) {
  json script = speechtest::installedScript();
  script["reserved"] = {"en-US"};
  // Any call to reserve() would throw and turn the answer into an install failure, so "reserved":
  // true here can only come from finding the existing reservation, spelled "en-US", for the locale
  // en_US.
  script["errors"] = {{"reserve", "must not be called"}};
  ScriptedHelper h(script);
  EXPECT_EQ(h.serve({{"id", 1}, {"op", "install"}}).at(0)["reserved"], true);
}

TEST(Install, ARefusedReservationIsNotReportedAsReservedNorCached) {
  json script = speechtest::installedScript();
  script["reserveResult"] = false;
  ScriptedHelper h(script);
  const auto first = h.serve({{"id", 1}, {"op", "install"}});
  EXPECT_EQ(first.at(0)["reserved"], false);
  EXPECT_EQ(first.at(0)["state"], "installed");
  // A refusal still reports the assets as installed, but it must not fill the cache, or later
  // installs would skip asking for the reservation.
  EXPECT_FALSE(h.serve({{"id", 2}, {"op", "install"}}).at(0).contains("cached"));
}

TEST(Install, NothingToInstallIsInstalledOnlyWhenTheStatusSaysSo) {
  // The dictation module is missing, but the platform has nothing to download.
  json partial = {{"assets", {{"en_US", {{"transcriber", "installed"}, {"dictation", "installed"}}}}},
                  {"install", {{"nothing", true}}}};
  // Overrides the "installed" given above, so the pair is installed plus downloading, and the
  // lesser of them is the status named in the error detail.
  partial["assets"]["en_US"]["dictation"] = "downloading";
  ScriptedHelper stillMissing(partial);
  const auto failed = stillMissing.serve({{"id", 1}, {"op", "install"}});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "asset-install-failed");
  EXPECT_EQ(failed[0]["detail"], "no assets to install for en_US (status downloading)");

  // With no assets scripted, both modules are unsupported, so having nothing to install is again a
  // failure and not a success.
  ScriptedHelper unsupported(json{{"install", {{"nothing", true}}}});
  EXPECT_EQ(unsupported.serve({{"id", 1}, {"op", "install"}, {"locale", "xx_YY"}}).at(0)["error"],
            "asset-install-failed");
}

TEST(Install, DownloadReportsProgressEveryHalfSecondAndNothingAfterItsLastLine) {
  ScriptedHelper h({{"assets", {{"en_US", {{"transcriber", "installed"}, {"dictation", "supported"}}}}},
                    {"install", {{"progress", {0.5, 1.0}}, {"stepMs", 700}}}});
  // dispatch() does not return until the install ends, so it needs its own thread while this one
  // moves the clock. Before each step the test waits for the exact set of pending wake-up times;
  // otherwise time could move before a sleeper had registered, and its deadline would be counted
  // from a later start.
  std::thread request([&] { h.helper.dispatch({{"id", 9}, {"op", "install"}}); });
  // The reporter writes at once and sleeps 500 ms; the download sleeps 700 ms a step.
  ASSERT_TRUE(h.clock.waitForSleepers({500, 700}));
  h.clock.advance(500);  // reporter: a second line, still 0
  ASSERT_TRUE(h.clock.waitForSleepers({700, 1000}));
  h.clock.advance(200);  // download: 0.5
  ASSERT_TRUE(h.clock.waitForSleepers({1000, 1400}));
  h.clock.advance(300);  // reporter: 0.5
  ASSERT_TRUE(h.clock.waitForSleepers({1400, 1500}));
  h.clock.advance(400);  // download: done at 1400 ms
  request.join();
  const auto lines = h.sink.lines();
  // The reporter writes at 0, 500 and 1000 ms, and the final line comes at 1400. Its next wake-up,
  // at 1500, is never reached, so a fifth line would mean that it wrote after the end.
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["state"], "downloading");
    EXPECT_EQ(lines[i]["event"], "asset");
    EXPECT_EQ(lines[i]["id"], 9);
  }
  EXPECT_EQ(lines[0]["progress"], 0.0);
  EXPECT_EQ(lines[1]["progress"], 0.0);
  EXPECT_EQ(lines[2]["progress"], 0.5);
  EXPECT_EQ(lines[3], (json{{"id", 9}, {"event", "asset"}, {"locale", "en_US"}, {"state", "installed"}, {"ms", 1400}}));
  // Both modules are now installed and cached.
  EXPECT_EQ(h.serve({{"id", 10}, {"op", "install"}}).at(0)["cached"], true);
}

TEST(Install, AFailedDownloadEndsWithTheErrorAndCachesNothing) {
  ScriptedHelper h({{"assets", {{"en_US", {{"dictation", "supported"}, {"transcriber", "supported"}}}}},
                    {"install", {{"progress", {0.3}}, {"error", "network down"}}}});
  const auto lines = h.serve({{"id", 1}, {"op", "install"}});
  // How many progress lines get out before the failure depends on thread timing, so only their
  // state and the position of the error are fixed.
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines.back(), (json{{"id", 1}, {"error", "asset-install-failed"}, {"detail", "network down"}}));
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["state"], "downloading");
  // The statuses change only after a download without an error, so both modules are still just
  // supported.
  EXPECT_EQ(h.serve({{"id", 2}, {"op", "status"}}).at(0)["status"], "supported");
}

TEST(Install, TheOneShotCacheOfOneModuleDoesNotAnswerForBoth) {
  json script = {{"assets", {{"en_US", {{"transcriber", "supported"}, {"dictation", "supported"}}}}},
                 {"install", {{"progress", json::array()}}}};
  ScriptedHelper h(script);
  // The transcription needs one module and installs that one alone, leaving dictation at
  // "supported". A cache keyed by locale only would then wrongly answer the install below.
  const auto transcribed = h.serve({{"id", 1}, {"autoInstall", true}, {"pcm16", speechtest::silence(0.1)}});
  EXPECT_EQ(transcribed.back()["text"], "");
  // Only the speech transcriber module was installed by the transcription.
  const auto install = h.serve({{"id", 2}, {"op", "install"}});
  EXPECT_FALSE(install.back().contains("cached")) << install.back().dump();
  EXPECT_EQ(install.back()["state"], "installed");
}

TEST(Install, ErrorsOfTheInventoryBecomeInstallFailures) {
  // The first script fails when the download is requested, the second when already installed
  // assets are reserved. Both must end in the same error code, with the thrown text as detail.
  json script = {{"assets", {{"en_US", {{"dictation", "supported"}}}}}, {"errors", {{"installationRequest", "no"}}}};
  ScriptedHelper h(script);
  EXPECT_EQ(h.serve({{"id", 1}, {"op", "install"}}),
            LINES({{"id", 1}, {"error", "asset-install-failed"}, {"detail", "no"}}));
  json reserve = speechtest::installedScript();
  reserve["errors"] = {{"reserve", "denied"}};
  ScriptedHelper r(reserve);
  EXPECT_EQ(r.serve({{"id", 1}, {"op", "install"}}),
            LINES({{"id", 1}, {"error", "asset-install-failed"}, {"detail", "denied"}}));
}

TEST(Warm, RunsTheAnalyzerOnSilence) {
  ScriptedHelper h(speechtest::installedScript());
  EXPECT_EQ(h.serve({{"id", 1}, {"op", "warm"}}),
            LINES({{"id", 1}, {"ok", true}, {"ms", 0}, {"locale", "en_US"}}));
  // Nothing is scripted for de_DE, so the reply names the missing asset's status and locale
  // instead of a duration.
  EXPECT_EQ(h.serve({{"id", 2}, {"op", "warm"}, {"engine", "dictation"}, {"locale", "de_DE"}}),
            LINES(
                {{"id", 2}, {"error", "asset-not-installed"}, {"status", "unsupported"}, {"locale", "de_DE"}}));
}

TEST(Warm, FailuresOfTheAnalyzerAreAnswered) {
  json noFormat = speechtest::installedScript();
  noFormat["format"] = nullptr;
  // No format, a format too slow for a fifth of a second to hold a frame, and one whose
  // fifth of a second does not fit a buffer: no silent buffer can be made.
  for (const json& format : {json(nullptr), json{{"sampleRate", 4}}, json{{"sampleRate", 1e12}}}) {
    // At 4 Hz a fifth of a second is 0.8 of a frame, which leaves no whole frame; at 1e12 Hz it is
    // 2e11 frames, more than 32 bits can count.
    noFormat["format"] = format;
    EXPECT_EQ(ScriptedHelper(noFormat).serve({{"id", 1}, {"op", "warm"}}),
              LINES({{"id", 1}, {"error", "transcription-failed"}, {"detail", "no analyzer format"}}))
        << format;
  }
  json start = speechtest::installedScript();
  start["errors"] = {{"start", "cannot start"}};
  EXPECT_EQ(ScriptedHelper(start).serve({{"id", 1}, {"op", "warm"}}),
            LINES({{"id", 1}, {"error", "transcription-failed"}, {"detail", "cannot start"}}));
  json hang = speechtest::installedScript();
  // The recognizer finishes but its results stay open, so warming up would wait on a clock that
  // stands still. serveAdvancing() is used so that time moves and the request can end with one
  // error line.
  hang["resultsNeverEnd"] = true;
  const auto lines = ScriptedHelper(hang).serveAdvancing({{"id", 1}, {"op", "warm"}}, 30000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "transcription-failed");
}

}  // namespace
