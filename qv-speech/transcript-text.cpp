/*
 * Turns recognized pieces into reply text with timed segments, and request fields into context
 * words for the recognizer. Both are plain functions without shared state. Blank input yields
 * empty results rather than errors.
 */
#include "qv-speech/transcript-text.h"

#include <cmath>

#include "core/sotto-utils/string-utils.h"
#include "helper-io/lines.h"
#include "protocol/request-fields.h"

namespace qv_speech {

// The result stays in seconds: 1.23456 becomes 1.235.
double roundMs(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

Transcript assembleTranscript(const std::vector<Piece>& finals, const std::string& volatileText) {
  std::vector<Piece> fallback;
  const std::vector<Piece>* pieces = &finals;
  if (finals.empty()) {
    if (trim_blanks(volatileText, Blanks::kSpaces).empty()) return Transcript{};
    // Volatile text comes without times here, so its single segment runs from 0 to 0.
    fallback.push_back(Piece{volatileText, 0.0, 0.0, true});
    pieces = &fallback;
  }
  Transcript transcript;
  for (const Piece& piece : *pieces) {
    const std::string text(trim_blanks(piece.text, Blanks::kSpacesAndLines));
    if (!text.empty()) {
      if (!transcript.text.empty()) transcript.text += ' ';
      transcript.text += text;
    }
    // A blank piece adds no text but still gets a segment, so the segments match the pieces one to
    // one.
    transcript.segments.push_back({{"t0", roundMs(piece.start)}, {"t1", roundMs(piece.end)}, {"text", text}});
  }
  return transcript;
}

std::vector<std::string> contextualWords(const json& request) {
  const auto words = request.find("words");
  if (words != request.end() && words->is_array() && !words->empty()) {
    bool allStrings = true;
    // A single entry that is not a string discards the whole array, and "prompt" is used instead.
    for (const json& word : *words) allStrings = allStrings && word.is_string();
    if (allStrings) return words->get<std::vector<std::string>>();
  }
  std::vector<std::string> out;
  const std::string* prompt = protocol::string_field(request, "prompt");
  if (!prompt) return out;
  // A carriage return and a line feed together form one character, which is no
  // separator.
  std::size_t start = 0;
  while (start <= prompt->size()) {
    std::size_t cut = prompt->find_first_of(",\n", start);
    // "one\r\ntwo,three" therefore gives two pieces, "one\r\ntwo" and "three".
    while (cut != std::string::npos && (*prompt)[cut] == '\n' && cut > 0 && (*prompt)[cut - 1] == '\r') {
      cut = prompt->find_first_of(",\n", cut + 1);
    }
    if (cut == std::string::npos) cut = prompt->size();
    const std::string piece(trim_blanks(std::string_view(*prompt).substr(start, cut - start), Blanks::kSpaces));
    if (!piece.empty()) out.push_back(piece);
    // At the end of the prompt this passes its size, which ends the loop.
    start = cut + 1;
  }
  return out;
}

}  // namespace qv_speech
