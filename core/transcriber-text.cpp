// The text of a transcript line: bytes that are not well-formed UTF-8
// replaced, and dictated spellings fused into characters.
#include <mutex>
#include <string>

#include "core/spelling-fusion.h"
#include "core/spelling-matcher.h"
#include "core/spelling-model.h"
#include "core/transcriber.h"

std::string Transcriber::sanitize_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    size_t continuation = 0;
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    } else if (byte >= 0xC0 && byte <= 0xDF) {
      continuation = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      continuation = 2;
    } else if (byte >= 0xF0 && byte <= 0xF7) {
      continuation = 3;
    }
    // The last continuation byte sits at i + continuation, so that index must be below n. A
    // sequence cut off by the end of the text gives one "?" for each of its bytes.
    bool well_formed = continuation > 0 && i + continuation < n;
    for (size_t k = 1; well_formed && k <= continuation; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) well_formed = false;
    }
    if (well_formed) {
      out.append(text, i, continuation + 1);
      i += continuation + 1;
    } else {
      out.push_back('?');
      // Only the one bad byte is consumed, so a good character right after it survives: the bytes
      // C3 41 become "?A".
      ++i;
    }
  }
  return out;
}

// Combines what the matcher makes of the text with the spelling model's prediction from the audio.
// The line's audio_data must be filled beforehand, or the model is not asked. The text is
// replaced, and true returned, only when the fused result is of kind kText.
bool Transcriber::apply_spelling_fusion(TranscriberLine& line) {
  if (!line.text) return false;
  const std::string text = *line.text;
  const SpellingMatch match = spelling_matcher->classify(text);
  SpellingPrediction prediction;
  bool have_prediction = false;
  if (spelling_model && !line.audio_data.empty()) {
    std::lock_guard<std::mutex> lock(spelling_mutex);
    have_prediction = spelling_model->predict(line.audio_data.data(), line.audio_data.size(), kSampleRate,
                                              &prediction) == 0;
  }
  // A null prediction stands for no model, no audio or a nonzero result from predict.
  const SpellingMatch fused =
      fuse_default(text, match, have_prediction ? &prediction : nullptr, *spelling_matcher);
  if (fused.kind != SpellingMatchKind::kText) return false;
  line.text = fused.text;
  return true;
}
