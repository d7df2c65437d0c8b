// Streaming model: the frontend's carries and the encoder's window over the
// synthetic model (frontend frames of 80 samples; the encoder reports its
// window size and each frame's index in it; the adapter echoes "pos_offset").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sotto-streaming-model.h"
#include "tests/core/streaming-test-support.h"
#include "tests/support/temp-dir.h"

using namespace streaming_test;

namespace {

// Channels of one synthetic memory frame.
struct MemoryFrame {
  float level, frame, window, index_in_window, position;
};

// Row i of the memory starts at i * decoder_dim in one flat array, so decoder_dim is the stride
// and has to be at least 5 for the five reads to stay in the row. The index isn't checked here;
// expect_memory compares memory_len first.
MemoryFrame memory_frame(const SottoStreamingState& state, int i, int decoder_dim) {
  const float* m = state.memory.data() + static_cast<size_t>(i) * decoder_dim;
  return {m[0], m[1], m[2], m[3], m[4]};
}

// GoogleTest builds a new fixture object for each test, and SetUp loads the model into it. Tests
// may therefore change model->config or log_ort_run without putting the old value back.
class StreamingEncoder : public ::testing::Test {
 protected:
  void SetUp() override {
    model = load_model();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // model without checking it.
    ASSERT_TRUE(model);
    state.reset(model->config);
  }
  // Feeds whole frames only. When no samples were carried before, none are left over afterwards,
  // and the frame count grows by exactly `frames`.
  void feed_frames(int frames, float level = kSpeechLevel) {
    feed(*model, state, constant_audio(static_cast<size_t>(frames) * kHop, level));
  }
  int32_t encode(bool is_final) {
    // Starts at -1, which is no valid count, so a call that returns 0 without setting the count
    // shows up in the caller's comparison.
    int32_t added = -1;
    EXPECT_EQ(model->encode(&state, is_final, &added), 0);
    return added;
  }
  // Memory frames [from, from + count) came from feature frames of the same
  // number, through an encoder window of `window` frames starting at `start`.
  void expect_memory(int from, int count, int window, int start) {
    // Stops this helper before it reads past the end of memory. The calling test still goes on,
    // because ASSERT only leaves the function it stands in.
    ASSERT_GE(state.memory_len, from + count);
    for (int i = from; i < from + count; ++i) {
      const MemoryFrame f = memory_frame(state, i, model->config.decoder_dim);
      EXPECT_FLOAT_EQ(f.frame, static_cast<float>(i)) << i;
      EXPECT_FLOAT_EQ(f.window, static_cast<float>(window)) << i;
      // The index counts from the window's start: frame 200 in a window that starts at 104 has
      // index 96.
      EXPECT_FLOAT_EQ(f.index_in_window, static_cast<float>(i - start)) << i;
      // The position counts from the start of the stream, so it stays equal to i even when the
      // window has moved on.
      EXPECT_FLOAT_EQ(f.position, static_cast<float>(i)) << i;
    }
  }
  std::unique_ptr<SottoStreamingModel> model;
  SottoStreamingState state;
};

}  // namespace

TEST_F(StreamingEncoder, StateResetSizesTheCarries) {
  // SetUp has already reset the state, so these fields are dirtied first; otherwise the checks
  // below would pass even if reset cleared nothing.
  state.features.assign(8, 1.0f);
  state.memory_len = 3;
  state.cross_kv_valid = true;
  state.reset(model->config);
  // One sample less than a frame of 80: the longest remainder that can't complete a frame.
  EXPECT_EQ(state.sample_buffer.size(), 79u);
  EXPECT_EQ(state.conv1_buffer.size(), static_cast<size_t>(model->config.d_model_frontend) * 4);
  EXPECT_EQ(state.conv2_buffer.size(), static_cast<size_t>(model->config.c1) * 4);
  EXPECT_TRUE(state.features.empty());
  EXPECT_EQ(state.memory_len, 0);
  EXPECT_FALSE(state.cross_kv_valid);
}

TEST_F(StreamingEncoder, FrontendFeaturesAndCarriesFeedBack) {
  const int encoder_dim = model->config.encoder_dim;
  // 100 samples: one frame, 20 carried; then 60: one more frame from the carry.
  int32_t added = -1;
  auto first = constant_audio(100, 0.25f);
  ASSERT_EQ(model->process_audio_chunk(&state, first.data(), first.size(), &added), 0);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(state.sample_len, 20);
  EXPECT_EQ(state.frame_count, 1);
  EXPECT_FLOAT_EQ(state.sample_buffer[19], 0.25f);
  // Only the first sample_len entries hold audio. Index 19 is the last carried sample and index 20
  // is zero padding.
  EXPECT_FLOAT_EQ(state.sample_buffer[20], 0.0f);

  auto second = constant_audio(60, 0.75f);
  // The 20 carried samples and these 60 make exactly 80, so one frame comes out and nothing is
  // left to carry.
  ASSERT_EQ(model->process_audio_chunk(&state, second.data(), second.size(), &added), 0);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(state.sample_len, 0);
  ASSERT_EQ(state.total_features, 2);
  ASSERT_EQ(state.features.size(), 2u * encoder_dim);
  // Frame 1: 20 carried samples of 0.25 and 60 new of 0.75.
  EXPECT_FLOAT_EQ(state.features[encoder_dim + 0], (20 * 0.25f + 60 * 0.75f) / 80);
  EXPECT_FLOAT_EQ(state.features[encoder_dim + 1], 1.0f);  // frame counter carried
  EXPECT_FLOAT_EQ(state.features[encoder_dim + 2], 2.0f);  // second chunk (first convolution carry)
  EXPECT_FLOAT_EQ(state.features[encoder_dim + 3], 1.0f);  // split weights fed in
  // This carry counts frontend runs and the next one counts frames. Both are 2 here; the test of a
  // chunk without frames tells them apart.
  for (float v : state.conv1_buffer) EXPECT_FLOAT_EQ(v, 2.0f);
  for (float v : state.conv2_buffer) EXPECT_FLOAT_EQ(v, 2.0f);  // frames so far
  EXPECT_EQ(state.frame_count, 2);
}

TEST_F(StreamingEncoder, ChunkWithoutFramesStillUpdatesCarries) {
  int32_t added = -1;
  auto tiny = constant_audio(30, 0.5f);
  ASSERT_EQ(model->process_audio_chunk(&state, tiny.data(), tiny.size(), &added), 0);
  EXPECT_EQ(added, 0);
  EXPECT_EQ(state.total_features, 0);
  EXPECT_TRUE(state.features.empty());
  EXPECT_EQ(state.sample_len, 30);
  // 30 samples give no frame, yet the value 1 shows that the frontend ran and its carry was
  // stored. Skipping the carries when no feature comes out would lose this audio.
  for (float v : state.conv1_buffer) EXPECT_FLOAT_EQ(v, 1.0f);
}

TEST_F(StreamingEncoder, EmptyChunkAndBadArguments) {
  int32_t added = -1;
  // A null pointer is accepted as long as the length is 0. The same pointer with length 5 is
  // refused below.
  EXPECT_EQ(model->process_audio_chunk(&state, nullptr, 0, &added), 0);
  EXPECT_EQ(added, 0);
  EXPECT_EQ(state.conv1_buffer[0], 0.0f);  // nothing ran
  std::string log = capture_stderr([&] {
    // Bad arguments return 1, while a failure inside a run returns -1, as in the next test.
    EXPECT_EQ(model->process_audio_chunk(nullptr, nullptr, 0, &added), 1);
    EXPECT_EQ(model->process_audio_chunk(&state, nullptr, 5, &added), 1);
    EXPECT_EQ(model->encode(nullptr, true, &added), 1);
  });
  EXPECT_NE(log.find("State is null\n"), std::string::npos);
  EXPECT_NE(log.find("Audio chunk is null but chunk_len > 0\n"), std::string::npos);
}

TEST_F(StreamingEncoder, StateResetForAnotherModelFails) {
  SottoStreamingConfig smaller = model->config;
  smaller.d_model_frontend = 1;
  // The carry now holds 1 * 4 values where the loaded frontend takes 2 * 4. The mismatch surfaces
  // as an error from ONNX Runtime, returned as -1.
  state.reset(smaller);
  auto audio = constant_audio(160, 0.1f);
  std::string log =
      capture_stderr([&] { EXPECT_EQ(model->process_audio_chunk(&state, audio.data(), audio.size()), -1); });
  EXPECT_NE(log.find("ORT Error: "), std::string::npos) << log;
}

TEST_F(StreamingEncoder, WorkedExampleOfTheWindow) {
  // depth 6 gives a left context of 96 frames; total_lookahead is 3.
  ASSERT_EQ(model->config.depth, 6);
  ASSERT_EQ(model->config.total_lookahead, 3);

  feed_frames(10);
  EXPECT_EQ(encode(false), 7);  // T=10, E=0: S=7, W=0, I=0
  expect_memory(0, 7, 10, 0);
  EXPECT_EQ(state.encoder_frames_emitted, 7);

  feed_frames(10);
  EXPECT_EQ(encode(false), 10);  // T=20, E=7: S=17, W=0, I=7
  expect_memory(7, 10, 20, 0);

  // No audio was fed since the last call. The final flag alone releases the 3 frames held back for
  // lookahead.
  EXPECT_EQ(encode(true), 3);  // T=20, E=17, final
  expect_memory(17, 3, 20, 0);
  EXPECT_EQ(state.memory_len, 20);
  EXPECT_EQ(state.memory_frames_emitted, 20);

  state.reset(model->config);
  // 203 frames less 3 of lookahead leave 200 emitted, which puts the next window's start past
  // zero: 200 - 96 = 104.
  feed_frames(203);
  EXPECT_EQ(encode(false), 200);
  feed_frames(97);
  EXPECT_EQ(encode(false), 97);  // T=300, E=200: S=297, W=104, window 196, I=96
  expect_memory(200, 97, 196, 104);
  EXPECT_EQ(state.encoder_frames_emitted, 297);
  EXPECT_EQ(state.memory_len, 297);
}

TEST_F(StreamingEncoder, LookaheadAndRepeatedCalls) {
  EXPECT_EQ(encode(true), 0);  // fresh state
  feed_frames(3);
  EXPECT_EQ(encode(false), 0);  // T <= total_lookahead
  EXPECT_EQ(state.memory_len, 0);
  EXPECT_EQ(encode(true), 3);
  EXPECT_EQ(encode(true), 0);  // nothing new
  // The final call emitted all 3 frames without lookahead. With 2 more, T is 5 and S is 2, below
  // E, so the count of new frames has to stop at 0 and not become -1.
  feed_frames(2);
  EXPECT_EQ(encode(false), 0);  // T - lookahead = 2 < E = 3
  feed_frames(2);
  EXPECT_EQ(encode(false), 1);  // T=7: S=4
  expect_memory(3, 1, 7, 0);

  // No lookahead: every frame is stable at once.
  model->config.total_lookahead = 0;
  state.reset(model->config);
  feed_frames(5);
  EXPECT_EQ(encode(false), 5);
}

TEST_F(StreamingEncoder, EncodeInvalidatesCrossKeysAndSetsCounters) {
  feed_frames(12);
  ASSERT_EQ(encode(true), 12);
  std::vector<float> logits(model->config.vocab_size);
  // The first decoding step computes the cross keys from the 12 memory frames and marks them
  // valid.
  ASSERT_EQ(model->decode_step(&state, model->config.bos_id, logits.data()), 0);
  EXPECT_TRUE(state.cross_kv_valid);
  EXPECT_EQ(state.cross_len, 12);
  feed_frames(4);
  ASSERT_EQ(encode(true), 4);
  // The keys cover 12 frames but memory now has 16. Left valid, they would hide the new frames
  // from the decoder.
  EXPECT_FALSE(state.cross_kv_valid);
  EXPECT_EQ(state.memory_len, 16);
  EXPECT_EQ(state.memory_frames_emitted, 16);
  EXPECT_EQ(state.encoder_frames_emitted, 16);
  EXPECT_EQ(state.memory.size(), 16u * model->config.decoder_dim);
}

TEST(StreamingEncoderVariants, MisalignedEncoderLeavesMemoryUnchanged) {
  qvtest::TempDir dir;
  auto model = load_with_variant(dir, "encoder.ort", "encoder_misaligned.ort");
  ASSERT_TRUE(model);
  SottoStreamingState state;
  state.reset(model->config);
  feed(*model, state, constant_audio(10 * kHop, 0.1f));
  int32_t added = -1;
  // Not final: 7 new frames fit in the 9 returned.
  ASSERT_EQ(model->encode(&state, false, &added), 0);
  ASSERT_EQ(added, 7);
  // A full copy, so that the check after the failed call compares every value and not just the
  // length.
  const std::vector<float> memory = state.memory;
  // Final: frames 7 to 9 need 10 encoded frames, the encoder gives 9.
  std::string log = capture_stderr([&] { EXPECT_EQ(model->encode(&state, true, &added), 1); });
  EXPECT_NE(log.find("Encoder window misaligned: start_idx=7, new_frames=3, total=9"), std::string::npos)
      << log;
  EXPECT_EQ(state.memory, memory);
  EXPECT_EQ(state.memory_len, 7);
  // The count stays at 7, so frames 7 to 9 still count as not emitted.
  EXPECT_EQ(state.encoder_frames_emitted, 7);
}

TEST_F(StreamingEncoder, DiagnosticLinesWhenRunsAreLogged) {
  model->log_ort_run = true;
  feed_frames(10);
  // 10 features less 3 of lookahead give the 7 stable frames in the lines below; with nothing
  // emitted before, all 7 are new and the window starts at 0.
  std::string log = capture_stderr([&] { encode(false); });
  EXPECT_NE(
      log.find("streaming encode: total_features=10, encoder_frames_emitted=0, memory_len=0, is_final=0"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("streaming encode: stable_count=7, new_frames=7"), std::string::npos);
  EXPECT_NE(log.find("streaming encode: window_start=0, window_size=10"), std::string::npos);
  EXPECT_NE(log.find("streaming encode: memory_len_after=7"), std::string::npos);
  EXPECT_NE(log.find("ORT Run encoder_session took"), std::string::npos);
}

// Outputs smaller than what the model reads are failed calls that leave the
// state as it was.
TEST(StreamingEncoderVariants, ShortFrontendCarryFails) {
  qvtest::TempDir dir;
  auto model = load_with_variant(dir, "frontend.ort", "frontend_short_carry.ort",
                                 {"frontend.model.ort", "frontend.weights.ort"});
  ASSERT_TRUE(model);
  SottoStreamingState state;
  state.reset(model->config);
  // 1300 samples are 16 frames and 20 left over, so a successful call would change the features,
  // their count and sample_len. All of them staying at zero shows that nothing was stored.
  auto audio = constant_audio(1300, 0.1f);
  // A value no call would report, so finding it again proves the output was not written.
  int32_t added = -7;
  std::string log = capture_stderr(
      [&] { EXPECT_EQ(model->process_audio_chunk(&state, audio.data(), audio.size(), &added), -1); });
  EXPECT_NE(log.find("Model output sample_buffer_out holds 78 values, 79 needed"), std::string::npos) << log;
  EXPECT_EQ(added, -7);
  EXPECT_EQ(state.total_features, 0);
  EXPECT_TRUE(state.features.empty());
  EXPECT_EQ(state.sample_len, 0);
}

TEST(StreamingEncoderVariants, NarrowMemoryFails) {
  qvtest::TempDir dir;
  auto model = load_with_variant(dir, "adapter.ort", "adapter_narrow.ort");
  ASSERT_TRUE(model);
  SottoStreamingState state;
  state.reset(model->config);
  feed(*model, state, constant_audio(10 * kHop, 0.1f));
  int32_t added = -1;
  // The final call covers all 10 frames. At 5 values each, 50 are needed, and this adapter gives
  // only 4 per frame.
  std::string log = capture_stderr([&] { EXPECT_EQ(model->encode(&state, true, &added), -1); });
  EXPECT_NE(log.find("Model output memory holds 40 values, 50 needed"), std::string::npos) << log;
  EXPECT_EQ(state.memory_len, 0);
  EXPECT_TRUE(state.memory.empty());
  EXPECT_EQ(state.encoder_frames_emitted, 0);
}
