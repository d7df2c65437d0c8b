// The transcriber modules of a request and the names of asset statuses.
#pragma once

#include <string>

#include "qv-speech/speech-services.h"

namespace qv_speech {

// "unsupported", "supported", "downloading", "installed" or "unknown".
std::string assetStatusName(AssetStatus status);

// "transcriber" (exactly) gives a speech transcriber, any other engine text a dictation
// transcriber.
ModulePtr makeTranscriberModule(const std::string& engine, const Locale& locale, bool volatileResults);

}  // namespace qv_speech
