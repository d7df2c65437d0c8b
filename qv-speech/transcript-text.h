// The text of a transcription: the contextual words of a request, and the reply's text
// and timed segments from the results.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qv-speech/result-collector.h"

namespace qv_speech {

using json = nlohmann::json;

struct Transcript {
  std::string text;
  json segments = json::array();
};

// The reply text and segments from the final pieces, or from the volatile text when
// there are none.
Transcript assembleTranscript(const std::vector<Piece>& finals, const std::string& volatileText);

// The request's contextual words: "words" when it is a non-empty array of strings, else
// the pieces of "prompt" cut at commas and line feeds, else none.
std::vector<std::string> contextualWords(const json& request);

// x rounded to milliseconds, halves away from zero.
double roundMs(double seconds);

}  // namespace qv_speech
