/*
 * Maps asset statuses to the words used for them and an engine name to a new shared transcriber
 * module; neither function keeps state, and a status outside the four named cases reads as
 * "unknown".
 */
#include "qv-speech/modules.h"

#include <memory>

namespace qv_speech {

std::string assetStatusName(AssetStatus status) {
  switch (status) {
    case AssetStatus::kUnsupported:
      return "unsupported";
    case AssetStatus::kSupported:
      return "supported";
    case AssetStatus::kDownloading:
      return "downloading";
    case AssetStatus::kInstalled:
      return "installed";
    default:
      return "unknown";
  }
}

ModulePtr makeTranscriberModule(const std::string& engine, const Locale& locale, bool volatileResults) {
  const ModuleKind kind = engine == "transcriber" ? ModuleKind::kSpeechTranscriber : ModuleKind::kDictationTranscriber;
  return std::make_shared<TranscriberModule>(kind, locale, volatileResults);
}

}  // namespace qv_speech
