// Asset status names and the transcriber module of an engine name.
#include "qv-speech/modules.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/qv-speech/speech-test-support.h"

namespace {

using qv_speech::AssetStatus;
using qv_speech::ModuleKind;

TEST(AssetStatusName, NamesEveryStatus) {
  EXPECT_EQ(qv_speech::assetStatusName(AssetStatus::kUnsupported), "unsupported");
  EXPECT_EQ(qv_speech::assetStatusName(AssetStatus::kSupported), "supported");
  EXPECT_EQ(qv_speech::assetStatusName(AssetStatus::kDownloading), "downloading");
  EXPECT_EQ(qv_speech::assetStatusName(AssetStatus::kInstalled), "installed");
  // 42 matches no enumerator; the lookup must end in a fallback name for it.
  EXPECT_EQ(qv_speech::assetStatusName(static_cast<AssetStatus>(42)), "unknown");
}

TEST(MakeTranscriberModule, OnlyTheExactEngineNameGivesTheSpeechTranscriber) {
  const qv_speech::Locale locale{"en_US"};
  EXPECT_EQ(qv_speech::makeTranscriberModule("transcriber", locale, true)->kind(), ModuleKind::kSpeechTranscriber);
  // A capital letter is enough to miss the match. Unknown and empty names are accepted and mean
  // dictation, so a misspelt engine gives no error here.
  for (const char* engine : {"Transcriber", "dictation", "", "whisper"}) {
    const auto module = qv_speech::makeTranscriberModule(engine, locale, false);
    EXPECT_EQ(module->kind(), ModuleKind::kDictationTranscriber) << engine;
    // The third argument controls volatile results and leaves punctuation alone: with false
    // passed, punctuation is still on.
    EXPECT_TRUE(module->punctuation());
    EXPECT_FALSE(module->volatileResults());
  }
}

}  // namespace
