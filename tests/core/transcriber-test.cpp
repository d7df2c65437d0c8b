// The transcriber's batch pipeline without a speech model (voice activity,
// lines, recording, speaker turns) and its pure helpers, and the locking of the
// streaming decode with its word timing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/speaker-diarizer.h"
#include "core/transcriber.h"
#include "core/voice-activity-detector.h"
#include "tests/core/transcriber-test-support.h"
#include "tests/support/audio.h"
#include "tests/support/temp-dir.h"

namespace {

using transcriber_test::DiarizerFactoryGuard;
using transcriber_test::FakeDiarizer;
using transcriber_test::no_model_options;
using transcriber_test::turn;

// ---------------------------------------------------------------------------
// Pure helpers of the pipeline

struct SanitizeCase {
  // Bytes are written as escapes. An escape ends at the first character that is no hex digit, so
  // in "\x81x" the x is a letter of its own.
  std::string input;
  std::string expected;
};

class SanitizeTextTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTextTest, ReplacesMalformedBytes) {
  EXPECT_EQ(Transcriber::sanitize_text(GetParam().input), GetParam().expected);
}

// Valid sequences of two, three and four bytes pass unchanged. In "\xE2\x96x" the lead byte needs
// two more bytes but x is not one, so E2 becomes "?"; 96 then stands alone and becomes "?" too,
// and x is kept. F8 and FF cannot start a sequence. In these cases the output is as long as the
// input.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeTextTest,
    ::testing::Values(SanitizeCase{"plain ascii", "plain ascii"}, SanitizeCase{"caf\xC3\xA9", "caf\xC3\xA9"},
                      SanitizeCase{"caf\xC3", "caf?"},  // sequence cut short at the end
                      SanitizeCase{"\x80", "?"},        // stray continuation byte
                      SanitizeCase{"\xE2\x96\x81x", "\xE2\x96\x81x"},
                      SanitizeCase{"\xE2\x96x", "??x"},  // broken sequence: each byte replaced
                      SanitizeCase{"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"}, SanitizeCase{"\xF8\xFF", "??"},
                      SanitizeCase{"", ""}));

struct TokenBudgetCase {
  // Counted at 16 kHz: 16000 samples are one second.
  uint64_t samples;
  float tokens_per_second;
  int32_t budget;
};

class TokenBudgetTest : public ::testing::TestWithParam<TokenBudgetCase> {};

TEST_P(TokenBudgetTest, RoundsUpAndCaps) {
  EXPECT_EQ(Transcriber::token_budget(GetParam().samples, GetParam().tokens_per_second), GetParam().budget);
}

// The product is rounded up: 15999 samples give 0.99994 x 6.5 = 6.4996, so 7, while 2 s give
// exactly 13. 40 s would give 260 and are capped at 256. Zero, negative and NaN rates must yield
// 0; NaN needs care because converting it to an integer is undefined.
INSTANTIATE_TEST_SUITE_P(Cases, TokenBudgetTest,
                         ::testing::Values(TokenBudgetCase{16000, 6.5f, 7},     // 1 s
                                           TokenBudgetCase{32000, 6.5f, 13},    // 2 s exactly
                                           TokenBudgetCase{15999, 6.5f, 7},     // just under 1 s
                                           TokenBudgetCase{640000, 6.5f, 256},  // 40 s capped
                                           TokenBudgetCase{0, 6.5f, 0}, TokenBudgetCase{16000, 0.0f, 0},
                                           TokenBudgetCase{16000, -3.0f, 0},
                                           TokenBudgetCase{16000, std::nanf(""), 0}));

class SpeakerTurnsTest : public ::testing::Test {
 protected:
  // Sets up a line by hand, without a transcriber: the id goes into line_ids and the line into
  // line_map, both under the output's mutex.
  void add_line(uint64_t id, float start, float duration) {
    TranscriberLine line;
    line.id = id;
    line.text = std::string("x");
    line.start_time = start;
    line.duration = duration;
    std::lock_guard<std::mutex> lock(output.mutex);
    output.line_ids.push_back(id);
    output.add_or_update_line(line);
  }
  // Returns a reference into the stored line, so it shows what later calls on the output change.
  // at() throws for an id that was not added.
  const std::vector<SpeakerTurn>& speakers(uint64_t id) { return output.line_map.at(id).speakers; }

  TranscriptStreamOutput output;
};

TEST_F(SpeakerTurnsTest, TurnsAreClippedToTheLine) {
  add_line(1, 1.0f, 2.0f);
  EXPECT_TRUE(
      Transcriber::apply_speaker_turns_to_lines({turn(0.0f, 2.0f, 10, 0), turn(1.5f, 2.5f, 20, 1)}, output));
  const auto& s = speakers(1);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FLOAT_EQ(s[0].start, 1.0f);
  EXPECT_FLOAT_EQ(s[0].duration, 1.0f);
  EXPECT_EQ(s[0].speaker_id, 10u);
  EXPECT_FLOAT_EQ(s[1].start, 1.5f);
  EXPECT_FLOAT_EQ(s[1].duration, 1.5f);
  EXPECT_EQ(s[1].speaker_id, 20u);
  EXPECT_EQ(s[1].speaker_index, 1);
  EXPECT_TRUE(output.line_map.at(1).has_speaker_changes);
}

TEST_F(SpeakerTurnsTest, SmallShiftsAreNotChanges) {
  add_line(1, 1.0f, 2.0f);
  Transcriber::apply_speaker_turns_to_lines({turn(0.0f, 2.0f, 10), turn(1.5f, 2.5f, 20)}, output);
  // Cleared by hand, since the first call set it; otherwise the check below could not tell whether
  // the second call raised it.
  output.line_map.at(1).has_speaker_changes = false;

  // After clipping, starts and durations move by 0.05 s at most: the first turn now lasts 1.05 s
  // instead of 1.0, the second starts at 1.55 and lasts 1.45 instead of 1.5. This counts as the
  // same turns, so nothing is stored.
  EXPECT_FALSE(
      Transcriber::apply_speaker_turns_to_lines({turn(0.0f, 2.05f, 10), turn(1.55f, 2.5f, 20)}, output));
  EXPECT_FALSE(output.line_map.at(1).has_speaker_changes);
  EXPECT_FLOAT_EQ(speakers(1)[1].start, 1.5f);  // the stored turns stay

  // A start moved from 1.5 to 1.7 is a change, so the tolerance lies between 0.05 and 0.2 s.
  EXPECT_TRUE(
      Transcriber::apply_speaker_turns_to_lines({turn(0.0f, 2.0f, 10), turn(1.7f, 2.3f, 20)}, output));
  EXPECT_TRUE(output.line_map.at(1).has_speaker_changes);
  EXPECT_FLOAT_EQ(speakers(1)[1].start, 1.7f);

  // The times match the stored ones now, so the new speaker id, 21 instead of 20, is what makes
  // the change.
  output.line_map.at(1).has_speaker_changes = false;
  EXPECT_TRUE(
      Transcriber::apply_speaker_turns_to_lines({turn(0.0f, 2.0f, 10), turn(1.7f, 2.3f, 21)}, output));
}

TEST_F(SpeakerTurnsTest, UnsortedTurnsAreAllConsidered) {
  add_line(1, 0.0f, 1.0f);
  add_line(2, 5.0f, 1.0f);
  // The second turn starts before the first, so no early stop.
  Transcriber::apply_speaker_turns_to_lines({turn(5.2f, 0.5f, 7), turn(0.1f, 0.2f, 8), turn(-1.0f, 0.5f, 9)},
                                            output);
  ASSERT_EQ(speakers(1).size(), 1u);
  EXPECT_EQ(speakers(1)[0].speaker_id, 8u);
  ASSERT_EQ(speakers(2).size(), 1u);
  EXPECT_EQ(speakers(2)[0].speaker_id, 7u);
}

// The turn lies at 3 to 4 s, outside the line. The list is empty before and after the call, and
// that must not be reported as an update.
TEST_F(SpeakerTurnsTest, NoTurnsOnALineWithoutTurnsIsNoChange) {
  add_line(1, 0.0f, 1.0f);
  EXPECT_FALSE(Transcriber::apply_speaker_turns_to_lines({turn(3.0f, 1.0f, 1)}, output));
  EXPECT_TRUE(speakers(1).empty());
}

// ---------------------------------------------------------------------------
// Batch pipeline without a speech model

class BatchPipelineTest : public ::testing::Test {
 protected:
  // The recording is read once for the suite, and the tests share it read-only. Through the
  // pointer the file is read when the suite starts and not during static initialisation.
  static void SetUpTestSuite() {
    jfk_ = new std::vector<float>(qvtest::read_wav_mono16(QV_SAMPLE_JFK, &jfk_rate_));
  }
  static void TearDownTestSuite() {
    delete jfk_;
    jfk_ = nullptr;
  }
  static const std::vector<float>& jfk() { return *jfk_; }
  static int32_t jfk_rate() { return jfk_rate_; }

 private:
  static std::vector<float>* jfk_;
  static int32_t jfk_rate_;
};

std::vector<float>* BatchPipelineTest::jfk_ = nullptr;
int32_t BatchPipelineTest::jfk_rate_ = 0;

TEST_F(BatchPipelineTest, EmptyBufferGivesEmptyTranscript) {
  qvtest::TempDir dir;
  TranscriberOptions options = no_model_options();
  options.save_input_wav_path = dir.file("rec");
  Transcriber transcriber(options);
  transcript_t* out = nullptr;
  // A null pointer is fine as long as the count is 0; with a count of 10 it is refused, as the
  // next test shows.
  transcriber.transcribe_without_streaming(nullptr, 0, 16000, 0, &out);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->line_count, 0u);
  // The recording is written even for no audio: a bare header.
  EXPECT_EQ(qvtest::read_file(dir.file("rec/input_batch.wav")).size(), 44u);
}

TEST_F(BatchPipelineTest, UnusableSampleRatesAreRefusedBeforeAnythingChanges) {
  qvtest::TempDir dir;
  TranscriberOptions options = no_model_options();
  options.save_input_wav_path = dir.path();
  Transcriber transcriber(options);
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &out);
  // Copied now, because out points to records that the calls below could rewrite.
  const uint64_t lines = out->line_count;
  ASSERT_GE(lines, 1u);
  const std::string recording = qvtest::read_file(dir.file("input_batch.wav"));

  // 999 and 384001 lie just outside the accepted range of 1000 to 384000. The rate has to be
  // checked before the recording is written and before the old lines are cleared, or the
  // comparisons after the loop would fail.
  for (int32_t rate : {0, -16000, 999, 384001}) {
    transcript_t* refused = nullptr;
    EXPECT_THROW(transcriber.transcribe_without_streaming(jfk().data(), 1000, rate, 0, &refused),
                 std::invalid_argument)
        << rate;
    EXPECT_EQ(refused, nullptr);
  }
  EXPECT_THROW(transcriber.transcribe_without_streaming(nullptr, 10, 16000, 0, &out), std::invalid_argument);
  // The previous result and the recording are untouched.
  EXPECT_EQ(out->line_count, lines);
  EXPECT_EQ(out->lines[0].text, nullptr);
  EXPECT_EQ(qvtest::read_file(dir.file("input_batch.wav")), recording);
  // The extremes of the range are served.
  EXPECT_NO_THROW(transcriber.transcribe_without_streaming(jfk().data(), 1000, 1000, 0, &out));
  EXPECT_NO_THROW(transcriber.transcribe_without_streaming(jfk().data(), 1000, 384000, 0, &out));
}

TEST_F(BatchPipelineTest, RecordingHoldsEveryBufferSinceTheFirstCall) {
  qvtest::TempDir dir;
  // An earlier recording of the batch stream is replaced on first use.
  dir.write("input_batch.wav", std::string(1000, 'x'));
  TranscriberOptions options = no_model_options();
  options.save_input_wav_path = dir.path();
  Transcriber transcriber(options);
  std::vector<float> first(8000, 0.25f);
  std::vector<float> second(24000, -0.5f);
  transcriber.transcribe_without_streaming(first.data(), first.size(), 16000, 0, nullptr);
  // The file is complete after this call, not only once the transcriber is gone: 44 header bytes
  // and 2 bytes per sample, so 16044.
  EXPECT_EQ(qvtest::read_file(dir.file("input_batch.wav")).size(), 44u + 2 * first.size());
  transcriber.transcribe_without_streaming(second.data(), second.size(), 16000, 0, nullptr);
  const std::string wav = qvtest::read_file(dir.file("input_batch.wav"));
  ASSERT_EQ(wav.size(), 44u + 2 * (first.size() + second.size()));
  int16_t sample = 0;
  // Reads the last sample of the first buffer, at byte 16042, and below it the first of the
  // second, at 16044: the buffers follow each other without a gap. Samples are scaled by 32768, so
  // 0.25 becomes 8192 and -0.5 becomes -16384.
  std::memcpy(&sample, wav.data() + 44 + 2 * (first.size() - 1), 2);
  EXPECT_EQ(sample, 8192);
  std::memcpy(&sample, wav.data() + 44 + 2 * first.size(), 2);
  EXPECT_EQ(sample, -16384);
}

TEST_F(BatchPipelineTest, RecordingTakesTheLastRateAndIsAnnouncedOncePerPath) {
  qvtest::TempDir dir;
  TranscriberOptions options = no_model_options();
  options.save_input_wav_path = dir.path();
  const std::vector<float> audio(4000, 0.1f);
  auto rate_in_header = [&dir] {
    const std::string wav = qvtest::read_file(dir.file("input_batch.wav"));
    uint32_t rate = 0;
    // A WAV header of 44 bytes keeps the sample rate at byte 24 as a 32-bit little-endian number.
    std::memcpy(&rate, wav.data() + 24, 4);
    return rate;
  };
  const std::string announcement = "Saving audio data to WAV file: '" + dir.file("input_batch.wav") + "'\n";

  testing::internal::CaptureStderr();
  {
    Transcriber transcriber(options);
    transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, nullptr);
    EXPECT_EQ(rate_in_header(), 16000u);
    transcriber.transcribe_without_streaming(audio.data(), audio.size(), 8000, 0, nullptr);
    EXPECT_EQ(rate_in_header(), 8000u);  // all audio so far, at the last rate given
  }
  // A second transcriber writing the same path is not announced again.
  Transcriber again(options);
  again.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, nullptr);
  const std::string log = testing::internal::GetCapturedStderr();

  const size_t first = log.find(announcement);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(announcement, first + 1), std::string::npos) << log;
}

TEST_F(BatchPipelineTest, RecordingFolderThatCannotBeMadeFailsTheCallUntilItCan) {
  qvtest::TempDir dir;
  dir.write("rec", "a file where the folder should be");
  TranscriberOptions options = no_model_options();
  options.save_input_wav_path = dir.file("rec");
  Transcriber transcriber(options);
  const std::vector<float> audio(4000, 0.1f);
  transcript_t* out = nullptr;
  EXPECT_THROW(transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out),
               std::filesystem::filesystem_error);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(transcriber.get_batch_stream(), nullptr);  // nothing kept: the next call tries again

  std::filesystem::remove(dir.file("rec"));
  transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
  ASSERT_NE(out, nullptr);
  // Only the second buffer is in the file: 44 + 2 x 4000 = 8044 bytes. The audio of the failed
  // call is not added later.
  EXPECT_EQ(qvtest::read_file(dir.file("rec/input_batch.wav")).size(), 44u + 2 * audio.size());
}

TEST_F(BatchPipelineTest, JfkLinesLieOnTheSpeech) {
  Transcriber transcriber(no_model_options());
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &out);
  ASSERT_NE(out, nullptr);
  ASSERT_GE(out->line_count, 1u);

  // Loud 20 ms frames of the recording must fall inside some line.
  const double seconds = static_cast<double>(jfk().size()) / jfk_rate();
  const size_t frame = static_cast<size_t>(jfk_rate() / 50);
  std::vector<float> rms;
  float loudest = 0.0f;
  for (size_t at = 0; at + frame <= jfk().size(); at += frame) {
    double sum = 0.0;
    for (size_t i = at; i < at + frame; ++i) sum += jfk()[i] * jfk()[i];
    rms.push_back(static_cast<float>(std::sqrt(sum / frame)));
    loudest = std::max(loudest, rms.back());
  }
  size_t loud = 0;
  size_t covered = 0;
  for (size_t f = 0; f < rms.size(); ++f) {
    // Loud means at least a quarter of the loudest frame's level, so the limit follows the
    // recording and no absolute level is needed.
    if (rms[f] < 0.25f * loudest) continue;
    ++loud;
    const float t = (f + 0.5f) / 50.0f;
    for (uint64_t l = 0; l < out->line_count; ++l) {
      const transcript_line_t& line = out->lines[l];
      if (t >= line.start_time && t <= line.start_time + line.duration) {
        ++covered;
        break;
      }
    }
  }
  // Asks for more than 50 frames, one second of loud sound, as a share of only a few frames would
  // say little.
  ASSERT_GT(loud, 50u);
  // Integer arithmetic: of 300 loud frames, 285 must be covered. The rest leaves room for frames
  // at the edges of a line.
  EXPECT_GE(covered, loud * 95 / 100) << covered << " of " << loud << " loud frames covered";

  // The speech does not fill the lines with silence: together they span
  // less than the whole recording plus the pre-rolls.
  float previous_start = -1.0f;
  for (uint64_t l = 0; l < out->line_count; ++l) {
    const transcript_line_t& line = out->lines[l];
    EXPECT_GE(line.start_time, 0.0f);
    EXPECT_GT(line.duration, 0.0f);
    EXPECT_LE(line.start_time + line.duration, seconds + 0.05);
    EXPECT_GT(line.start_time, previous_start);
    previous_start = line.start_time;
    // Every line holds some of the loud frames.
    float peak = 0.0f;
    for (size_t f = static_cast<size_t>(line.start_time * 50);
         f < rms.size() && f < static_cast<size_t>((line.start_time + line.duration) * 50); ++f) {
      peak = std::max(peak, rms[f]);
    }
    EXPECT_GE(peak, 0.25f * loudest) << "line " << l << " at " << line.start_time;
  }
}

TEST_F(BatchPipelineTest, LinesWithoutModelHaveNoTextAndFreshIds) {
  Transcriber transcriber(no_model_options());
  const uint64_t first_id = transcriber.peek_next_line_id();
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &out);
  ASSERT_GE(out->line_count, 1u);
  // Copied because the second call returns the same transcript object, after which out->line_count
  // belongs to the new result.
  const uint64_t count = out->line_count;
  for (uint64_t l = 0; l < count; ++l) {
    const transcript_line_t& line = out->lines[l];
    EXPECT_EQ(line.text, nullptr);
    EXPECT_EQ(line.id, first_id + l);
    EXPECT_EQ(line.is_new, 1);
    EXPECT_EQ(line.is_updated, 1);
    EXPECT_EQ(line.is_complete, 1);
    EXPECT_EQ(line.has_text_changed, 0);
    // Audio is returned by default: the segment's own samples at 16 kHz.
    ASSERT_NE(line.audio_data, nullptr);
    // One sample of slack, as the duration is a float and the product is cut down to a whole
    // number.
    EXPECT_GE(line.audio_data_count, static_cast<uint64_t>(line.duration * 16000.0f) - 1);
  }

  // A second call starts over with new ids; the address of the transcript stays.
  transcript_t* again = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &again);
  EXPECT_EQ(again, out);
  ASSERT_EQ(again->line_count, count);
  EXPECT_EQ(again->lines[0].id, first_id + count);
  EXPECT_EQ(again->lines[0].is_new, 1);
}

TEST_F(BatchPipelineTest, AudioCopiesFollowOptionAndSpellingFlag) {
  TranscriberOptions options = no_model_options();
  options.return_audio_data = false;
  Transcriber transcriber(options);
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &out);
  ASSERT_GE(out->line_count, 1u);
  for (uint64_t l = 0; l < out->line_count; ++l) {
    EXPECT_EQ(out->lines[l].audio_data, nullptr);
    EXPECT_EQ(out->lines[l].audio_data_count, 0u);
  }
  // The flag brings the audio even though the option is off and the options name no spelling
  // model.
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), Transcriber::kSpellingFlag,
                                           &out);
  ASSERT_GE(out->line_count, 1u);
  for (uint64_t l = 0; l < out->line_count; ++l) {
    EXPECT_NE(out->lines[l].audio_data, nullptr);
    EXPECT_GT(out->lines[l].audio_data_count, 0u);
    EXPECT_EQ(out->lines[l].text, nullptr);  // nothing to fuse without text
  }
}

TEST_F(BatchPipelineTest, ResampledInputGivesTheSameLines) {
  // 32 kHz input (each sample doubled) is brought back to 16 kHz by the detector.
  std::vector<float> doubled;
  doubled.reserve(jfk().size() * 2);
  for (float s : jfk()) {
    doubled.push_back(s);
    doubled.push_back(s);
  }
  Transcriber a(no_model_options());
  Transcriber b(no_model_options());
  transcript_t* at16 = nullptr;
  transcript_t* at32 = nullptr;
  a.transcribe_without_streaming(jfk().data(), jfk().size(), 16000, 0, &at16);
  b.transcribe_without_streaming(doubled.data(), doubled.size(), 32000, 0, &at32);
  ASSERT_EQ(at16->line_count, at32->line_count);
  for (uint64_t l = 0; l < at16->line_count; ++l) {
    // Doubling samples is a crude way to resample, so the two signals can differ a little at 16
    // kHz. Starts may differ by up to 0.1 s, about three hops of 512 samples.
    EXPECT_NEAR(at16->lines[l].start_time, at32->lines[l].start_time, 0.1);
  }
}

TEST_F(BatchPipelineTest, LineAudioIsTheDetectorsSegmentAudio) {
  // The pipeline reads each line's samples from the call's 16 kHz audio; they
  // must be exactly what a detector keeping its own copies holds, also when
  // the input is resampled.
  const std::vector<float> at44 = resample_audio(jfk(), 16000.0f, 44100.0f);
  for (const auto& [input, rate] : {std::pair<const std::vector<float>*, int32_t>{&jfk(), 16000}, {&at44, 44100}}) {
    // Has to match the transcriber's defaults value by value; if those change, these numbers must
    // change too, or the segments may differ.
    VoiceActivityDetector detector(0.5f, 16, 512, 8192, 240000);  // the default options
    detector.start();
    detector.process_audio(input->data(), input->size(), rate);
    ASSERT_GE(detector.segments.size(), 2u) << rate;

    Transcriber transcriber(no_model_options());
    transcript_t* out = nullptr;
    transcriber.transcribe_without_streaming(input->data(), input->size(), rate, 0, &out);
    ASSERT_EQ(out->line_count, detector.segments.size()) << rate;
    for (uint64_t l = 0; l < out->line_count; ++l) {
      const transcript_line_t& line = out->lines[l];
      const VoiceActivitySegment& segment = detector.segments[l];
      // Exact comparison of floats is right here: both sides are meant to run the same detection
      // on the same input, so even a difference in the last bit means that the two have parted.
      EXPECT_EQ(line.start_time, segment.start_time) << rate << " line " << l;
      EXPECT_EQ(line.duration, segment.end_time - segment.start_time) << rate << " line " << l;
      ASSERT_EQ(line.audio_data_count, segment.audio_data.size()) << rate << " line " << l;
      EXPECT_EQ(std::vector<float>(line.audio_data, line.audio_data + line.audio_data_count), segment.audio_data)
          << rate << " line " << l;
    }
  }
}

TEST_F(BatchPipelineTest, SpeakerTurnsAreAttachedAfterTheSegmentLoop) {
  // The fake diarizer writes here through a pointer, so this has to outlive the transcriber, which
  // is declared later and therefore destroyed first.
  FakeDiarizer::Calls calls;
  // One turn per second, alternating speakers.
  std::vector<SpeakerTurn> turns;
  // Twelve turns cover 0 to 12 s without gaps. A line from 2.5 to 4.2 s would get three spans, 2.5
  // to 3, 3 to 4 and 4 to 4.2, which add up to its 1.7 s; the sum check after the span loop relies
  // on this.
  for (int s = 0; s < 12; ++s) turns.push_back(turn(static_cast<float>(s), 1.0f, 100 + s % 2, s % 2));
  DiarizerFactoryGuard guard([&](const SpeakerDiarizerOptions& options) {
    return std::make_unique<FakeDiarizer>(options, turns, &calls, /*fail=*/false);
  });
  TranscriberOptions options = no_model_options();
  options.identify_speakers = true;
  options.segmentation_model.path = "seg.ort";
  options.embedding_model.path = "emb.ort";
  Transcriber transcriber(options);

  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &out);
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.samples, jfk().data());  // the caller's buffer as given
  EXPECT_EQ(calls.sample_count, jfk().size());
  EXPECT_EQ(calls.sample_rate, jfk_rate());
  ASSERT_GE(out->line_count, 1u);
  for (uint64_t l = 0; l < out->line_count; ++l) {
    const transcript_line_t& line = out->lines[l];
    ASSERT_GE(line.speaker_count, 1u);
    EXPECT_EQ(line.has_speaker_changes, 1);
    float covered = 0.0f;
    for (uint64_t s = 0; s < line.speaker_count; ++s) {
      const speaker_span_t& span = line.speakers[s];
      EXPECT_GE(span.start, line.start_time - 1e-4f);
      EXPECT_LE(span.start + span.duration, line.start_time + line.duration + 1e-4f);
      // Ids are 100 and 101 for indexes 0 and 1, so id and index must have stayed together on the
      // way.
      EXPECT_EQ(span.speaker_index, static_cast<int32_t>(span.speaker_id - 100));
      EXPECT_EQ(span.text_begin, 0u);  // no text, no words
      EXPECT_EQ(span.text_end, 0u);
      covered += span.duration;
    }
    EXPECT_NEAR(covered, line.duration, 1e-3f);
  }
}

// ---------------------------------------------------------------------------
// Over the scripted streaming model

// The whole buffer is one segment.
TranscriberOptions whole_buffer_options() {
  // model_source stays at its default here, so these tests rely on that default reading the model
  // from model_path.
  TranscriberOptions options;
  options.model_path = std::string(QV_TEST_MODELS_DIR) + "/streaming";
  options.model_arch = 5;
  options.vad_threshold = 0.0f;
  return options;
}

// Three seconds of a quiet square wave, which the model hears as speech.
std::vector<float> quiet_speech() {
  std::vector<float> audio(3 * 16000);
  // The sign flips at each sample, so the level is a constant 0.1, the one at which the model
  // decodes its speech script.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = (i % 2 == 0) ? 0.1f : -0.1f;
  return audio;
}

TEST(StreamingLoggingTest, KeytermsAndTextAreLoggedOnlyWhenAsked) {
  const std::vector<float> audio = quiet_speech();
  for (bool log_text : {false, true}) {
    TranscriberOptions options = whole_buffer_options();
    options.log_output_text = log_text;
    options.keyterms = {"So", "my"};
    options.keyterm_boost = 1.5f;
    // Starts before the constructor, so that key terms compiled while the transcriber is built are
    // captured too.
    testing::internal::CaptureStderr();
    Transcriber transcriber(options);
    transcript_t* out = nullptr;
    transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(out->lines[0].text, nullptr);
    const std::string compiled = "(): Compiled 2 key terms for contextual biasing (boost 1.50)\n";
    const std::string decoded =
        std::string("(): Streaming model transcribed text: '") + out->lines[0].text + "'\n";
    // Checks both directions: present when asked for, absent when not. The patterns begin at
    // "():", which leaves open what the log line puts before it.
    EXPECT_EQ(log.find(compiled) != std::string::npos, log_text) << log;
    EXPECT_EQ(log.find(decoded) != std::string::npos, log_text) << log;
  }
}

// Streaming decode and its word timing form one step for key terms.
TEST(StreamingWordTimingTest, KeytermChangesNeverComeBetweenDecodeAndWordTiming) {
  TranscriberOptions options = whole_buffer_options();
  options.word_timestamps = true;
  Transcriber transcriber(options);
  const std::vector<float> audio = quiet_speech();

  // Setting key terms empties the last decode's tokens; it must wait for the
  // segment's word timing, which reads them.
  std::atomic<bool> done{false};
  // Sends an empty list, so the decoded text does not vary; what matters is the reset of the last
  // decode that comes with the call.
  std::thread setter([&] {
    while (!done.load()) transcriber.set_keyterms({});
  });
  for (int call = 0; call < 20; ++call) {
    transcript_t* out = nullptr;
    transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
    ASSERT_EQ(out->line_count, 1u);
    ASSERT_NE(out->lines[0].text, nullptr);
    // An empty text would have no words to time, so the word check needs a line that was really
    // decoded.
    ASSERT_STRNE(out->lines[0].text, "");
    // A count of 0 would mean that the setter got in between decoding and timing and emptied the
    // tokens. Whether that can be seen depends on thread timing, hence the 20 calls.
    EXPECT_GT(out->lines[0].word_count, 0u) << "call " << call;
  }
  done = true;
  setter.join();
}

}  // namespace
