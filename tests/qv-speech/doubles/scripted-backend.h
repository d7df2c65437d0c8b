// The scripted backend: a deterministic stand-in for the speech services, for qv-speech's
// tests (in process, and through qv-speech-test-double). A script is one JSON object;
// every key is optional:
//
//   "assets":    {"en_US": {"dictation": "installed", "transcriber": "supported"}}
//                module statuses per locale ("unsupported", "supported", "downloading",
//                "installed"); locales are matched by language tag (en_US = en-US);
//                a locale or module not listed is unsupported.
//   "reserved":  ["en_US"]          locales reserved at start
//   "reserveResult": true           what reserving answers
//   "installedLocales", "supportedLocales": ["en_US", ...]   the dictation lists
//   "install":   {"nothing": true}  no installation request (nothing to install), or
//                {"progress": [0.25, 0.5, 1.0], "stepMs": 300, "error": "text"}: the
//                download waits stepMs (on the helper's clock) before each progress step,
//                then fails with "error" when given, else marks the modules installed.
//   "format":    {"sampleRate": 16000, "channels": 1} or null (no best format); default
//                16 kHz mono 16-bit
//   "results":   [{"text": "hello", "start": 0.0, "end": 0.5, "final": true, "at": 0.5,
//                  "fin": 0.5}, ...]
//                reported in list order once "at" seconds of audio (in the analyzer's
//                format) have been fed; entries without "at" at finalisation; entries
//                whose "at" was never reached are dropped. "fin" defaults to "end".
//   "errors":    {"context", "start", "feed", "finalize", "results", "reserve",
//                 "installationRequest": "text"}: that step fails with the text
//                ("results": the result sequence ends with the error).
//   "resultsNeverEnd": true         the result sequence never reports its end
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "qv-speech/speech-backend.h"

namespace qv_speech {

// Throws HelperError when the script is not a JSON object of the form above, or (from a
// file) when the file cannot be read or is not JSON.
std::shared_ptr<SpeechBackend> makeScriptedBackend(const nlohmann::json& script, const Clock& clock);
std::shared_ptr<SpeechBackend> makeScriptedBackendFromFile(const std::string& path, const Clock& clock);

}  // namespace qv_speech
