// PocketSphinx on its own, decoding as qv-speech decodes: the same model and
// configuration, a fresh stream with the live cepstral mean at qv-speech's prior, 10 ms
// steps, an utterance ended where the decoder's voice-activity detection stops hearing
// speech, each utterance's text and the frames of its first and last word. The baseline
// of scripts/bench-qv-speech.py and the reference of qv-speech's tests on real speech;
// it calls the library alone.
#pragma once

#include <pocketsphinx.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "qv-speech/pocketsphinx-backend.h"

namespace bare {

// The model of qv-speech's default folder, or nullptr when it does not load.
inline ps_decoder_t* loadDecoder() {
  const qv_speech::PocketSphinxModel model{qv_speech::kDefaultPocketSphinxModelDir};
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel().c_str(), "-lm",
                                 model.languageModel().c_str(), "-dict", model.dictionary().c_str(), "-logfn",
                                 "/dev/null", nullptr);
  if (!config) return nullptr;
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);
  return decoder;
}

struct Decoded {
  std::string text;                           // the utterances' texts joined by spaces
  std::vector<std::array<double, 2>> times;   // each utterance's first and last word, seconds to ms
};

inline Decoded decode(ps_decoder_t* decoder, const std::int16_t* samples, std::size_t count) {
  const int frameRate = cmd_ln_int32_r(ps_get_config(decoder), "-frate");
  ps_start_stream(decoder);
  cmn_t* cmn = ps_get_feat(decoder)->cmn_struct;
  std::vector<mfcc_t> prior(qv_speech::kCepstralMeanPrior.begin(), qv_speech::kCepstralMeanPrior.end());
  cmn_live_set(cmn, prior.data());
  std::fill(cmn->sum, cmn->sum + cmn->veclen, mfcc_t{0});
  cmn->nframe = 0;
  Decoded out;
  const auto endUtterance = [&] {
    ps_end_utt(decoder);
    const char* hyp = ps_get_hyp(decoder, nullptr);
    if (!hyp || !*hyp) return;
    int first = -1, last = -1;
    for (ps_seg_t* seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
      const char* word = ps_seg_word(seg);
      if (!word || !*word || *word == '<' || *word == '[' || *word == '+') continue;
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      if (first < 0) first = sf;
      last = ef;
    }
    if (first >= 0) {
      out.times.push_back({std::round(first * 1000.0 / frameRate) / 1000.0,
                           std::round((last + 1) * 1000.0 / frameRate) / 1000.0});
    }
    out.text += (out.text.empty() ? "" : " ") + std::string(hyp);
  };
  ps_start_utt(decoder);
  bool speech = false;
  for (std::size_t at = 0; at < count; at += qv_speech::kPocketSphinxStep) {
    ps_process_raw(decoder, samples + at, std::min(qv_speech::kPocketSphinxStep, count - at), FALSE, FALSE);
    const bool inSpeech = ps_get_in_speech(decoder) != 0;
    if (inSpeech && !speech) speech = true;
    if (!inSpeech && speech) {
      endUtterance();
      ps_start_utt(decoder);
      speech = false;
    }
  }
  endUtterance();
  return out;
}

}  // namespace bare
