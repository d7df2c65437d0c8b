// Streaming model: cross keys and values, decoder steps, the speculative full
// decode, the attention buffer and key-term biasing over the synthetic model,
// whose decoder follows a script chosen by the audio level (silence: end token
// first; speech: a fixed sentence; loud: a short one with a tie).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/context-biaser.h"
#include "core/sotto-streaming-model.h"
#include "tests/core/streaming-test-support.h"
#include "tests/support/temp-dir.h"

using namespace streaming_test;

namespace {

// result starts at a value none of the tests expect from the model, so a forgotten assignment
// cannot pass for an answer. array_null tells a null array from an empty token list.
struct Decoded {
  int32_t result = -99;
  std::vector<int32_t> tokens;
  bool array_null = false;
};

// GoogleTest builds a new fixture for each test, so tests may change model->config or swap the
// decoder without affecting one another. Helpers act on the shared model and state members: audio
// is encoded into state first, then the decode calls extend its self cache.
class StreamingDecoder : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests need not check model
  // for null.
  void SetUp() override {
    model = load_model();
    ASSERT_TRUE(model);
    speech = script_ids("speech");
  }
  // Tests that count or read attention must call this first; with the plain decoder the buffer
  // stays empty. Cached positions are left in state, so a test that has already stepped also needs
  // decoder_reset.
  void use_attention_decoder() {
    ASSERT_EQ(model->replace_decoder_kv_from_path(model_file("decoder_kv_with_attention.ort")), 0);
  }
  // Runs one full decode and takes over its result. On success the model must set out to null or
  // to an array the caller frees. If it left both outputs alone, count would stay -1: nothing is
  // copied, the sentinel is not freed, and the size check below fails.
  Decoded full(const std::vector<int32_t>& previous, ContextBiaser* biaser = nullptr) {
    Decoded d;
    int32_t* out = reinterpret_cast<int32_t*>(&d);  // a sentinel that must be replaced
    int32_t count = -1;
    // An empty vector may still return a non-null data(), so null is passed explicitly for "no
    // hypothesis".
    d.result = model->decode_full(&state, previous.empty() ? nullptr : previous.data(),
                                  static_cast<int32_t>(previous.size()), &out, &count, biaser);
    d.array_null = out == nullptr;
    if (out != nullptr && count > 0) d.tokens.assign(out, out + count);
    // The array belongs to the caller and is released with std::free, after its tokens have been
    // copied. The sentinel is the address of a local and must not be freed.
    if (out != reinterpret_cast<int32_t*>(&d)) std::free(out);
    EXPECT_EQ(count, static_cast<int32_t>(d.tokens.size()));
    return d;
  }
  // n must not exceed the length of the script, or the range runs past its end.
  std::vector<int32_t> prefix(size_t n) const {
    return std::vector<int32_t>(speech.begin(), speech.begin() + n);
  }
  // Keys of the self cache hold the fed token of each position.
  std::vector<int32_t> cached_tokens() const {
    // The cache holds one such block per layer and head. The loop reads the first element of each
    // position in the first block, and the size check afterwards covers the other blocks, so
    // positions left over from a dropped run would be noticed.
    const size_t per_layer_head = static_cast<size_t>(state.self_len) * model->config.head_dim;
    std::vector<int32_t> tokens;
    for (int32_t p = 0; p < state.self_len; ++p) {
      tokens.push_back(static_cast<int32_t>(state.k_self[p * model->config.head_dim]));
    }
    EXPECT_EQ(state.k_self.size(), per_layer_head * model->config.depth * model->config.nheads);
    return tokens;
  }
  // The argument is a copy, so the caller's list is unchanged. The start token sits at position 0,
  // which puts token i of the script at position i + 1 of the cache.
  std::vector<int32_t> with_bos(std::vector<int32_t> tokens) const {
    tokens.insert(tokens.begin(), model->config.bos_id);
    return tokens;
  }

  std::unique_ptr<SottoStreamingModel> model;
  SottoStreamingState state;
  std::vector<int32_t> speech;
};

// max_element returns the first of equal maxima, so a tie goes to the lowest id, as the loud
// script requires.
int32_t argmax(const std::vector<float>& logits) {
  return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

}  // namespace

// Without encoded audio a decode is not an error: a step succeeds and makes the end token the
// winner, and a full decode succeeds with no tokens.
TEST_F(StreamingDecoder, StepsBeforeAnyMemoryAnswerEndOfText) {
  state.reset(model->config);
  // Filled with 7 so that a score the step failed to write would be counted as neither 0 nor 1.
  std::vector<float> logits(model->config.vocab_size, 7.0f);
  ASSERT_EQ(model->decode_step(&state, model->config.bos_id, logits.data()), 0);
  EXPECT_EQ(argmax(logits), model->config.eos_id);
  EXPECT_FLOAT_EQ(logits[model->config.eos_id], 1.0f);
  EXPECT_EQ(std::count(logits.begin(), logits.end(), 0.0f), model->config.vocab_size - 1);

  // One past the last valid index. The step must not write the 1 there, so the scores come out as
  // zeros throughout.
  model->config.eos_id = model->config.vocab_size;  // outside the scores
  ASSERT_EQ(model->decode_step(&state, model->config.bos_id, logits.data()), 0);
  EXPECT_EQ(std::count(logits.begin(), logits.end(), 0.0f), model->config.vocab_size);

  Decoded d = full({});
  EXPECT_EQ(d.result, 0);
  EXPECT_TRUE(d.array_null);
  EXPECT_TRUE(d.tokens.empty());
}

// Null arguments give 1 and a message. compute_cross_kv also gives 1 when there is no memory,
// unlike decode_step, which answers end of text in that situation.
TEST_F(StreamingDecoder, ArgumentErrors) {
  std::vector<float> logits(model->config.vocab_size);
  int32_t* out = nullptr;
  int32_t count = 0;
  std::string log = capture_stderr([&] {
    EXPECT_EQ(model->decode_step(nullptr, 1, logits.data()), 1);
    EXPECT_EQ(model->decode_step(&state, 1, nullptr), 1);
    EXPECT_EQ(model->decode_full(nullptr, nullptr, 0, &out, &count, nullptr), 1);
    EXPECT_EQ(model->decode_full(&state, nullptr, 0, nullptr, &count, nullptr), 1);
    EXPECT_EQ(model->compute_cross_kv(&state), 1);  // no memory
  });
  EXPECT_NE(log.find("State is null"), std::string::npos);
  EXPECT_NE(log.find("Logits output is null"), std::string::npos);
  EXPECT_NE(log.find("Output pointers are null"), std::string::npos);
}

// The order is encode, compute_cross_kv, then run_decoder_with_cross_kv, which refuses to run
// without valid cross keys and does not compute them itself.
TEST_F(StreamingDecoder, CrossKeysComeFromTheMemoryOnce) {
  encode_audio(*model, state, 30, kSpeechLevel);
  std::vector<float> logits;
  std::string log =
      capture_stderr([&] { EXPECT_EQ(model->run_decoder_with_cross_kv(&state, {1}, logits), 1); });
  EXPECT_NE(log.find("Cross K/V not valid, call compute_cross_kv first"), std::string::npos);

  ASSERT_EQ(model->compute_cross_kv(&state), 0);
  EXPECT_TRUE(state.cross_kv_valid);
  EXPECT_EQ(state.cross_len, 30);
  // Floats per memory frame over the layers and heads; 30 frames need 30 times as many.
  const size_t per_frame =
      static_cast<size_t>(model->config.depth) * model->config.nheads * model->config.head_dim;
  ASSERT_EQ(state.k_cross.size(), per_frame * 30);
  EXPECT_FLOAT_EQ(state.k_cross[0], kSpeechLevel);
  // Values carry each frame's position: the last element is frame 29's.
  EXPECT_FLOAT_EQ(state.v_cross.back(), 29.0f);
  // An empty token list is refused even though the cross keys are now valid.
  EXPECT_EQ(model->run_decoder_with_cross_kv(&state, {}, logits), 1);  // no tokens
  ASSERT_EQ(model->run_decoder_with_cross_kv(&state, {1, 7, 9}, logits), 0);
  // A run over several tokens returns one row of scores per token: three tokens, three rows of
  // vocab_size.
  EXPECT_EQ(logits.size(), 3u * model->config.vocab_size);
  EXPECT_EQ(state.self_len, 3);
  EXPECT_EQ(cached_tokens(), (std::vector<int32_t>{1, 7, 9}));

  // Resetting the decoder drops the fed tokens but not what was derived from the audio, so the
  // next run needs no new cross computation.
  model->decoder_reset(&state);
  EXPECT_EQ(state.self_len, 0);
  EXPECT_TRUE(state.k_self.empty());
  EXPECT_TRUE(state.cross_kv_valid);  // cross keys stay
}

// The loop feeds the start token, takes the best score, and feeds that token back until the end
// token wins. The same state is used for the three scripts in turn.
TEST_F(StreamingDecoder, GreedyStepsFollowTheScriptOfTheAudio) {
  struct Case {
    float level;
    const char* script;
  };
  for (const Case& c : {Case{0.0f, "silence"}, Case{kSpeechLevel, "speech"}, Case{kLoudLevel, "loud"}}) {
    SCOPED_TRACE(c.script);
    encode_audio(*model, state, 200, c.level);
    std::vector<float> logits(model->config.vocab_size);
    std::vector<int64_t> out;
    int32_t token = model->config.bos_id;
    // The bound keeps a decoder that fails to emit the end token from looping forever.
    for (int step = 0; step < 64; ++step) {
      ASSERT_EQ(model->decode_step(&state, token, logits.data()), 0);
      token = argmax(logits);  // the lowest index among equal maxima
      // Leaving before push_back keeps the end token out of the text.
      if (token == model->config.eos_id) break;
      out.push_back(token);
    }
    const std::vector<int32_t> expected = script_ids(c.script);
    EXPECT_EQ(out, std::vector<int64_t>(expected.begin(), expected.end()));
    EXPECT_EQ(model->tokens_to_text(out), script_text(c.script));
    // The cache counts fed tokens: the start token plus the emitted ones. The end token is not fed
    // back, so silence, which emits nothing, leaves a length of 1.
    EXPECT_EQ(state.self_len, static_cast<int32_t>(out.size()) + 1);
  }
  EXPECT_EQ(
      script_text("speech"),
      "And so my fellow Americans, ask not what your country can do for you, ask what you can do for your "
      "country.");
}

// The length of the memory limits the answer: 50 frames stop the sentence after 7 tokens and 100
// after 13, while 1000 leave room for the whole script. An empty answer comes back as a null array
// with result 0.
TEST_F(StreamingDecoder, FullDecodeWithoutHypothesis) {
  struct Case {
    const char* name;
    float level;
    int frames;
    std::vector<int32_t> expected;
  };
  const std::vector<int32_t> loud = script_ids("loud");
  const std::vector<Case> cases = {
      {"end token first", 0.0f, 200, {}},
      {"budget of 50 frames is 7 tokens", kSpeechLevel, 50, prefix(7)},
      {"budget of 100 frames is 13 tokens", kSpeechLevel, 100, prefix(13)},
      {"script shorter than the budget", kSpeechLevel, 1000, speech},
      {"tie goes to the lower id", kLoudLevel, 100, loud},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encode_audio(*model, state, c.frames, c.level);
    Decoded d = full({});
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.tokens, c.expected);
    EXPECT_EQ(d.array_null, c.expected.empty());
  }
  // Confirms that the loud script's second token is the lower id of the tied pair, so the tie row
  // above really tests that choice.
  EXPECT_EQ(loud[1], std::min(token_id("\u2581world"), token_id("\u2581World")));

  // max_seq_len is a second limit; here it stops the sentence at 3 tokens although the 1000 frames
  // allow more.
  model->config.max_seq_len = 3;
  encode_audio(*model, state, 1000, kSpeechLevel);
  EXPECT_EQ(full({}).tokens, prefix(3));
}

// The start token and the hypothesis are fed in one run, and each row's choice is compared with
// the next hypothesis token. If all agree, decoding continues from the last row. Otherwise the
// start token and the accepted part are run again, and attention and cache of the rejected run
// must be gone.
TEST_F(StreamingDecoder, FullDecodeWithPreviousHypothesis) {
  use_attention_decoder();
  const int depth = model->config.depth;
  // The first two tokens are right and the third is wrong, so two are accepted; the correct tokens
  // behind the mistake do not count.
  std::vector<int32_t> wrong_middle = prefix(6);
  wrong_middle[2] = token_id("\u2581My");
  std::vector<int32_t> wrong_start = prefix(4);
  wrong_start[0] = token_id("\u2581So");

  struct Case {
    const char* name;
    int frames;
    std::vector<int32_t> previous;
    std::vector<int32_t> expected;
    int positions_kept;  // decoder positions whose attention stays in the buffer
    int self_len;
  };
  // With the 20 continuation runs of the first row, n is 25. That row keeps 5 + 1 positions from
  // the first run and 20 more, 26 together, which is also its self_len of n + 1.
  const int n = static_cast<int>(speech.size());
  const std::vector<Case> cases = {
      // P = 5 accepted, 20 continuation runs.
      {"accepted", 1000, prefix(5), speech, 5 + 1 + (n - 5), n + 1},
      // A = 0: re-run [bos] alone, then the model's own sentence.
      {"rejected at the start", 1000, wrong_start, speech, 1 + n, n + 1},
      // A = 2: re-run [bos, p0, p1], then continue.
      {"rejected in the middle", 1000, wrong_middle, speech, 3 + (n - 2), n + 1},
      // B = 7 for 50 frames: an accepted hypothesis of 10 is returned as it is.
      {"accepted beyond the budget", 50, prefix(10), prefix(10), 11, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encode_audio(*model, state, c.frames, kSpeechLevel);
    // Attention accumulates from call to call, so without clearing, the counts would include the
    // blocks of the previous case.
    model->clear_cross_attention();
    Decoded d = full(c.previous);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.tokens, c.expected);
    EXPECT_EQ(model->cross_attention_count, c.positions_kept * depth);
    // One block has heads times frames floats, and there is one block per kept position and layer.
    EXPECT_EQ(model->cross_attention.size(), static_cast<size_t>(c.positions_kept) * depth *
                                                 model->cross_attention_heads *
                                                 model->cross_attention_frames);
    EXPECT_EQ(state.self_len, c.self_len);
    // The self cache holds the kept positions only.
    std::vector<int32_t> fed = with_bos(c.expected);
    // The minimum lets resize shorten the list but not pad it with zeros, so a cache that is too
    // long is compared with the true sequence and fails.
    fed.resize(std::min<size_t>(fed.size(), static_cast<size_t>(c.self_len)));
    EXPECT_EQ(cached_tokens(), fed);
  }
}

// Covers both decoders: no attention output leaves buffer and count empty, while three tokens in
// one run give three positions of blocks.
TEST_F(StreamingDecoder, AttentionBlocksPerLayerAndPosition) {
  // The plain decoder appends nothing.
  encode_audio(*model, state, 40, kSpeechLevel);
  std::vector<float> logits(model->config.vocab_size);
  ASSERT_EQ(model->decode_step(&state, model->config.bos_id, logits.data()), 0);
  EXPECT_EQ(model->cross_attention_count, 0);
  EXPECT_TRUE(model->cross_attention.empty());

  use_attention_decoder();
  // The step above left the start token in the cache. Without the reset the three tokens would sit
  // at positions 1 to 3, and the expected peaks, which depend on the position, would be wrong.
  model->decoder_reset(&state);
  std::vector<float> many;
  ASSERT_EQ(model->run_decoder_with_cross_kv(&state, {1, speech[0], speech[1]}, many), 0);
  const int depth = model->config.depth;
  const int heads = model->config.nheads;
  const int frames = 40;
  const int rows = expectations()["rows"].get<int>();
  EXPECT_EQ(model->cross_attention_count, 3 * depth);
  EXPECT_EQ(model->cross_attention_heads, heads);
  EXPECT_EQ(model->cross_attention_frames, frames);
  ASSERT_EQ(model->cross_attention.size(), static_cast<size_t>(3 * depth * heads * frames));
  // Blocks run position by position, layer by layer; each holds every head's row.
  for (int p = 0; p < 3; ++p) {
    // The multiplication comes before the integer division, otherwise small positions would all
    // give frame 0. The cap at frames - 1 keeps late positions inside the row.
    const int target = std::min(p * frames / rows, frames - 1);
    for (int l = 0; l < depth; ++l) {
      for (int h = 0; h < heads; ++h) {
        // Position varies slowest, then layer, then head: position 1, layer 0, head 0 starts depth
        // * heads blocks of 40 floats into the buffer.
        const float* row = model->cross_attention.data() + ((p * depth + l) * heads + h) * frames;
        // The height of the peak identifies its source: layer 1, head 1 gives 1.11. Swapped layers
        // or heads therefore fail even when the peak is at the right frame.
        EXPECT_NEAR(row[target], 1.0f + 0.1f * l + 0.01f * h, 1e-5) << p << " " << l << " " << h;
        // The row adds up to its peak, so no other frame adds to the sum.
        EXPECT_FLOAT_EQ(std::accumulate(row, row + frames, 0.0f), row[target]);
      }
    }
  }
  // Clearing also sets the head count back to 0, so old dimensions are not mistaken for those of
  // the next run.
  model->clear_cross_attention();
  EXPECT_EQ(model->cross_attention_count, 0);
  EXPECT_EQ(model->cross_attention_heads, 0);
  EXPECT_TRUE(model->cross_attention.empty());
}

// Attention maps of other layouts: three dimensions ([1, heads, frames], one
// row), a flat vector (one row of nheads x frames), and a decoder without
// layer 1's map, whose later layers are therefore not taken.
TEST_F(StreamingDecoder, AttentionMapLayouts) {
  // layers_taken is depth when the maps of all layers are usable, and 1 when the sequence breaks
  // off after layer 0.
  struct Case {
    const char* file;
    int layers_taken;
  };
  const int depth = model->config.depth;
  const int heads = model->config.nheads;
  const int frames = 40;
  const int rows = expectations()["rows"].get<int>();
  for (const Case& c :
       {Case{"decoder_kv_attention_3d.ort", depth}, Case{"decoder_kv_attention_flat.ort", depth},
        Case{"decoder_kv_attention_gap.ort", 1}}) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(model->replace_decoder_kv_from_path(variant_file(c.file)), 0);
    encode_audio(*model, state, frames, kSpeechLevel);
    model->clear_cross_attention();
    std::vector<float> logits(model->config.vocab_size);
    ASSERT_EQ(model->decode_step(&state, model->config.bos_id, logits.data()), 0);
    // The scores must not depend on the layout of the attention maps, so the scripted tokens are
    // expected here as well.
    EXPECT_EQ(argmax(logits), speech[0]);
    ASSERT_EQ(model->decode_step(&state, speech[0], logits.data()), 0);
    EXPECT_EQ(argmax(logits), speech[1]);
    // Two steps add two positions, each with as many blocks as layers were taken; for the decoder
    // with the gap that makes 2 in total.
    EXPECT_EQ(model->cross_attention_count, 2 * c.layers_taken);
    EXPECT_EQ(model->cross_attention_heads, heads);
    EXPECT_EQ(model->cross_attention_frames, frames);
    ASSERT_EQ(model->cross_attention.size(), static_cast<size_t>(2 * c.layers_taken * heads * frames));
    for (int p = 0; p < 2; ++p) {
      const int target = std::min(p * frames / rows, frames - 1);
      for (int l = 0; l < c.layers_taken; ++l) {
        for (int h = 0; h < heads; ++h) {
          // The stride between positions is the number of layers taken, not depth. With the gap,
          // position 1 follows directly after the single block of position 0.
          const float* row = model->cross_attention.data() + ((p * c.layers_taken + l) * heads + h) * frames;
          EXPECT_NEAR(row[target], 1.0f + 0.1f * l + 0.01f * h, 1e-5) << p << " " << l << " " << h;
          EXPECT_FLOAT_EQ(std::accumulate(row, row + frames, 0.0f), row[target]);
        }
      }
    }
  }
}

// Without a hypothesis each run feeds one position and yields one token. Positions 0 to fail_at -
// 1 succeed, which gives fail_at tokens, and the failure at the next position ends the answer
// early with result 0.
TEST_F(StreamingDecoder, FailingRunInTheContinuationKeepsTheTokensSoFar) {
  ASSERT_EQ(model->replace_decoder_kv_from_path(variant_file("decoder_kv_fail.ort")), 0);
  const int fail_at = expectations()["fail_position"].get<int>();
  encode_audio(*model, state, 1000, kSpeechLevel);
  Decoded d;
  capture_stderr([&] { d = full({}); });
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.tokens, prefix(static_cast<size_t>(fail_at)));
  EXPECT_EQ(state.self_len, fail_at);  // the failed run left the cache alone

  // A failing first run is the call's failure, and the outputs stay untouched.
  encode_audio(*model, state, 1000, kSpeechLevel);
  int32_t* out = reinterpret_cast<int32_t*>(&d);
  int32_t count = -7;
  // Together with the start token the first run spans positions 0 to fail_at + 2, so it includes
  // the failing one and there are no earlier tokens to fall back on.
  const std::vector<int32_t> previous = prefix(static_cast<size_t>(fail_at) + 2);
  capture_stderr([&] {
    EXPECT_EQ(model->decode_full(&state, previous.data(), static_cast<int32_t>(previous.size()), &out, &count,
                                 nullptr),
              1);
  });
  // The address serves as a marker and is neither read nor freed; out and count must be exactly as
  // the caller set them.
  EXPECT_EQ(out, reinterpret_cast<int32_t*>(&d));
  EXPECT_EQ(count, -7);
}

// A single step has no earlier result to return, so here the same failing decoder gives 1. The
// position does not advance either: the cache still holds the fail_at tokens fed before.
TEST_F(StreamingDecoder, FailingStepLeavesLogitsAndCacheAlone) {
  ASSERT_EQ(model->replace_decoder_kv_from_path(variant_file("decoder_kv_fail.ort")), 0);
  const int fail_at = expectations()["fail_position"].get<int>();
  encode_audio(*model, state, 1000, kSpeechLevel);
  std::vector<float> logits(model->config.vocab_size);
  // With the start token in front, fed[p] is the token that belongs at position p.
  const std::vector<int32_t> fed = with_bos(speech);
  for (int position = 0; position < fail_at; ++position) {
    ASSERT_EQ(model->decode_step(&state, fed[position], logits.data()), 0) << position;
  }
  // Overwrites the scores of the last good step, so that any write by the failing step can be
  // seen.
  std::fill(logits.begin(), logits.end(), -3.0f);
  std::string log =
      capture_stderr([&] { EXPECT_EQ(model->decode_step(&state, fed[fail_at], logits.data()), 1); });
  EXPECT_NE(log.find("run_decoder_with_cross_kv(): ORT Error: "), std::string::npos) << log;
  EXPECT_EQ(std::count(logits.begin(), logits.end(), -3.0f), model->config.vocab_size);
  EXPECT_EQ(state.self_len, fail_at);
  EXPECT_EQ(cached_tokens(), std::vector<int32_t>(fed.begin(), fed.begin() + fail_at));
}

// The size of the scores is checked before they are copied. This failure gives -1, not the 1 of a
// failed run, and the cache length stays 0.
TEST_F(StreamingDecoder, ShortLogitsFailInsteadOfReadingPastThem) {
  ASSERT_EQ(model->replace_decoder_kv_from_path(variant_file("decoder_kv_short_logits.ort")), 0);
  encode_audio(*model, state, 20, kSpeechLevel);
  std::vector<float> logits(model->config.vocab_size);
  std::string log =
      capture_stderr([&] { EXPECT_EQ(model->decode_step(&state, model->config.bos_id, logits.data()), -1); });
  EXPECT_NE(log.find("Model output logits holds"), std::string::npos) << log;
  EXPECT_EQ(state.self_len, 0);
}

// Steps whose outputs the runtime cannot write into the model's own buffers
// (here scores wider than the configured vocabulary) are run the general way:
// each row's first vocab_size scores, the caches as the model gives them.
TEST_F(StreamingDecoder, ScoresWiderThanTheVocabularyStillStep) {
  // The first pass records the scores at the true vocabulary size, and the second repeats the same
  // four tokens with the configured size one smaller. Scores must agree up to the new size and the
  // cache must come out the same.
  encode_audio(*model, state, 40, kSpeechLevel);
  const int32_t vocab = model->config.vocab_size;
  const std::vector<int32_t> fed = with_bos(prefix(3));
  std::vector<std::vector<float>> wide;
  for (int32_t token : fed) {
    std::vector<float> logits(vocab);
    ASSERT_EQ(model->decode_step(&state, token, logits.data()), 0);
    wide.push_back(logits);
  }
  EXPECT_EQ(cached_tokens(), fed);

  model->config.vocab_size = vocab - 1;
  // Empties the self cache so that the second pass feeds the same tokens at the same positions.
  model->decoder_reset(&state);
  for (size_t step = 0; step < fed.size(); ++step) {
    // Has room for the full row; the last element is a guard, since a step may write no more than
    // the configured vocab_size scores.
    std::vector<float> narrow(vocab, -3.0f);
    ASSERT_EQ(model->decode_step(&state, fed[step], narrow.data()), 0) << step;
    EXPECT_TRUE(std::equal(narrow.begin(), narrow.end() - 1, wide[step].begin())) << step;
    EXPECT_EQ(narrow.back(), -3.0f) << step;
  }
  EXPECT_EQ(cached_tokens(), fed);
}

// Both decode calls compute missing cross keys themselves, so a wrong tensor shape surfaces
// through either. The failure leaves cross_kv_valid false, which is why decode_full tries the
// computation again and logs its own line.
TEST(StreamingDecoderVariants, FourDimensionalCrossKeysFail) {
  // Declared first and so destroyed last: the directory outlives the model that was loaded with
  // it.
  qvtest::TempDir dir;
  auto model = load_with_variant(dir, "cross_kv.ort", "cross_kv_4d.ort");
  ASSERT_TRUE(model);
  SottoStreamingState state;
  encode_audio(*model, state, 20, kSpeechLevel);
  std::vector<float> logits(model->config.vocab_size);
  int32_t* out = nullptr;
  int32_t count = 0;
  std::string log = capture_stderr([&] {
    EXPECT_EQ(model->decode_step(&state, model->config.bos_id, logits.data()), 1);
    EXPECT_EQ(model->decode_full(&state, nullptr, 0, &out, &count, nullptr), 1);
  });
  // Each line names the operation that logged it.
  for (const char* line :
       {"compute_cross_kv(): Expected 5D cross KV tensor", "decode_step(): Failed to compute cross K/V",
        "decode_full(): Failed to compute cross K/V"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_FALSE(state.cross_kv_valid);
}

// Key terms flip the decoder's choice exactly where the bonus outweighs the
// scripted gap: 1.9 below the winner flips with the root bonus 2.0, 2.1 does
// not; 3.3 below flips only for a term's second token (bonus about 3.39).
class StreamingBiasing : public StreamingDecoder {
 protected:
  // Replaces the terms of an earlier call. A term can have several variants, each with its own
  // token sequence, and an empty list leaves term_count at 0, which turns biasing off in the
  // helpers below.
  void set_terms(const std::vector<std::string>& terms) {
    biaser.clear();
    for (const std::string& term : terms) {
      for (const std::string& variant : ContextBiaser::variants_for_term(term)) {
        biaser.add_token_sequence(model->text_to_tokens(variant));
      }
    }
  }
  // The transcriber's greedy loop over decode_step.
  std::string greedy() {
    encode_audio(*model, state, 1000, kSpeechLevel);
    // Puts the match back to the start while keeping the terms. A partial match left from an
    // earlier sentence would otherwise give its bonus to the first token here.
    biaser.reset();
    std::vector<float> logits(model->config.vocab_size);
    std::vector<int64_t> out;
    int32_t token = model->config.bos_id;
    for (int step = 0; step < 64; ++step) {
      EXPECT_EQ(model->decode_step(&state, token, logits.data()), 0);
      // The bonus has to be added before the best score is taken, and advance follows after the
      // choice, so that the chosen token decides which bonuses the next step gets.
      if (biaser.term_count != 0) biaser.apply(logits.data(), model->config.vocab_size);
      token = argmax(logits);
      if (token == model->config.eos_id) break;
      out.push_back(token);
      if (biaser.term_count != 0) biaser.advance(token);
    }
    return model->tokens_to_text(out);
  }
  // Counterpart of greedy for decode_full: same audio and terms, but biasing happens inside the
  // model, and null is passed when there are no terms.
  std::string full_decode(const std::vector<int32_t>& previous) {
    encode_audio(*model, state, 1000, kSpeechLevel);
    Decoded d = full(previous, biaser.term_count != 0 ? &biaser : nullptr);
    EXPECT_EQ(d.result, 0);
    return model->tokens_to_text(std::vector<int64_t>(d.tokens.begin(), d.tokens.end()));
  }
  ContextBiaser biaser;
};

TEST_F(StreamingBiasing, KeyTermsFlipOnlyWhereTheBonusOutweighsTheGap) {
  const std::string plain = script_text("speech");
  const std::string tail =
      ", ask not what your country can do for you, ask what you can do for your country.";
  struct Case {
    std::vector<std::string> terms;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, plain},
      {{"Fellow"}, "And so my Fellow Americans" + tail},            // gap 1.9 < 2.0
      {{"americans"}, plain},                                       // gap 2.1 > 2.0
      {{"My"}, plain},                                              // gap 3.3 > 2.0
      {{"So My"}, "And So My fellow Americans" + tail},             // 1.9 < 2.0, then 3.3 < 3.39
      {{"fellow americans"}, "And so my fellow americans" + tail},  // 2.1 < 3.39
      {{"My", "americans", "Fellow"}, "And so my Fellow Americans" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    set_terms(c.terms);
    EXPECT_EQ(greedy(), c.expected);
    EXPECT_EQ(full_decode({}), c.expected);
  }
}

TEST_F(StreamingBiasing, HypothesisRowsAreBiasedAsIfEmitted) {
  // With "So My" the model's biased choice is "So My"; a previous hypothesis
  // holding it is accepted in full because row 2 sees the bonus after "So".
  set_terms({"So My"});
  const std::vector<int32_t> previous = {speech[0], token_id("\u2581So"), token_id("\u2581My")};
  const std::string tail =
      ", ask not what your country can do for you, ask what you can do for your country.";
  use_attention_decoder();
  model->clear_cross_attention();
  EXPECT_EQ(full_decode(previous), "And So My fellow Americans" + tail);
  const int n = static_cast<int>(speech.size());
  // The start token and the three accepted tokens are one run of 4 positions; the remaining n - 3
  // tokens follow one at a time.
  EXPECT_EQ(model->cross_attention_count, (3 + 1 + (n - 3)) * model->config.depth);  // no re-run

  // Without the term the same hypothesis is rejected at its second token.
  set_terms({});
  model->clear_cross_attention();
  EXPECT_EQ(full_decode(previous), script_text("speech"));
  // One token is accepted, so the re-run covers the start token and that token, 2 positions, and n
  // - 1 follow. The attention of the rejected run is not counted.
  EXPECT_EQ(model->cross_attention_count, (2 + (n - 1)) * model->config.depth);
}

// Streams on different states may run from different threads: the model's
// mutex keeps their runs and its reused buffers apart.
TEST_F(StreamingDecoder, ConcurrentStreamsOnOneModel) {
  // results is written by the one thread that owns the entry and read after the joins, so it needs
  // no lock.
  struct Stream {
    float level;
    std::vector<int32_t> expected;
    std::vector<std::vector<int32_t>> results;
  };
  // Filled before the first thread starts and not resized later, since the threads hold references
  // to its elements.
  std::vector<Stream> streams = {{kSpeechLevel, speech, {}}, {kLoudLevel, script_ids("loud"), {}}};
  std::vector<std::thread> threads;
  for (Stream& s : streams) {
    threads.emplace_back([&model = *model, &s] {
      // The state belongs to the thread and is reset for each round; the model is the one object
      // used from both threads.
      SottoStreamingState own;
      for (int round = 0; round < 4; ++round) {
        own.reset(model.config);
        const auto audio = constant_audio(300 * kHop, s.level);
        for (size_t at = 0; at < audio.size(); at += 1280) {
          // The last piece may be shorter than 1280 samples, and the minimum keeps the read inside
          // the audio.
          model.process_audio_chunk(&own, audio.data() + at, std::min<size_t>(1280, audio.size() - at));
        }
        model.encode(&own, true);
        model.decoder_reset(&own);
        int32_t* out = nullptr;
        int32_t count = 0;
        // Nothing is stored for a failed or empty decode, so such a round shows up below as fewer
        // than four results.
        if (model.decode_full(&own, nullptr, 0, &out, &count, nullptr) == 0 && out != nullptr) {
          s.results.emplace_back(out, out + count);
        }
        // Freeing null is allowed, so the failed and empty cases need no separate branch.
        std::free(out);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Stream& s : streams) {
    ASSERT_EQ(s.results.size(), 4u);
    for (const auto& r : s.results) EXPECT_EQ(r, s.expected);
  }
}

// The decoder always sees the cross keys of the state it runs on, as the
// memory grows and as states alternate.
TEST_F(StreamingDecoder, DecoderSeesTheCurrentCrossKeys) {
  use_attention_decoder();
  SottoStreamingState other;
  encode_audio(*model, state, 20, kSpeechLevel);
  encode_audio(*model, other, 30, kLoudLevel);
  std::vector<float> logits(model->config.vocab_size);
  // The buffer is cleared first, so the frame count comes from this step alone. Each call also
  // feeds the start token again and moves the given state one position on.
  auto frames_seen = [&](SottoStreamingState& s) {
    model->clear_cross_attention();
    EXPECT_EQ(model->decode_step(&s, model->config.bos_id, logits.data()), 0);
    return model->cross_attention_frames;
  };
  EXPECT_EQ(frames_seen(state), 20);
  EXPECT_EQ(frames_seen(other), 30);
  EXPECT_EQ(argmax(logits), script_ids("loud")[0]);
  EXPECT_EQ(frames_seen(state), 20);
  // The script goes by position, not by the token fed, so this second step gives the second word.
  // It also shows that the step on the other state left this cache alone.
  EXPECT_EQ(argmax(logits), speech[1]);  // its second position
  // Ten more frames make the memory 30 long. The next step must use cross keys for the longer
  // memory, not the 20-frame ones it used before.
  feed(*model, state, constant_audio(10 * kHop, kSpeechLevel));
  ASSERT_EQ(model->encode(&state, true), 0);
  EXPECT_EQ(frames_seen(state), 30);
  EXPECT_EQ(state.cross_len, 30);
}
