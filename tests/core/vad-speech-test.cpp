// The voice-activity detector with the compiled-in Silero model on real and
// synthesised speech, at several sample rates, and on silence and noise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/voice-activity-detector.h"
#include "protocol/line-protocol.h"
#include "protocol/wav-reader.h"
#include "tests/support/temp-dir.h"

namespace {

// Holds one float per frame whatever the channel count, so the sample count divided by the rate is
// the duration: 40000 samples at 16000 give 2.5 s. The rate must be set before the duration is
// asked for.
struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // the channels' average

  const std::vector<float>& mono() const { return samples; }
  double seconds() const { return static_cast<double>(samples.size()) / rate; }
};

// 16-bit PCM WAV files as sox and espeak-ng write them.
Wav read_wav(const std::string& path) {
  // The layout only gives offsets into these bytes, so the string has to stay alive until the
  // samples are converted.
  const std::string b = qvtest::read_file(path);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(b.data());
  const protocol::WavLayout layout = protocol::walk_wav(bytes, b.size());
  // Errors are thrown because gtest's ASSERT macros work only in functions returning void. An
  // exception ends the calling test instead of handing it an empty recording.
  if (layout.status == protocol::WavStatus::kNotWav) throw std::runtime_error("not a WAV file: " + path);
  if (layout.status == protocol::WavStatus::kNoData) throw std::runtime_error("no data chunk: " + path);
  if (!layout.has_format || layout.format_tag != protocol::kWavPcm) throw std::runtime_error("not PCM: " + path);
  if (layout.bits != 16) throw std::runtime_error("not 16-bit: " + path);
  Wav wav;
  wav.channels = layout.channels;
  wav.rate = static_cast<int>(layout.sample_rate);
  protocol::pcm16_to_mono(bytes + layout.data_offset, static_cast<size_t>(layout.data_size), wav.channels,
                          wav.samples);
  return wav;
}

// A non-zero exit status is a fatal failure, but the ASSERT returns only from this helper, so the
// calling test carries on with its next statement. The command's own error output is discarded.
void sh(const std::string& command) {
  ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
}

// Builds a fresh detector for each call, so no stream state passes between recordings; a null
// model selects the shared compiled-in one. At 16 kHz a hop of 512 samples is 32 ms, and both the
// 16-hop smoothing window and the 8192-sample pre-roll last 0.512 s.
std::vector<VoiceActivitySegment> detect(const std::vector<float>& audio, int rate, SileroVad* model = nullptr) {
  // The batch pipeline's detector with the default options.
  VoiceActivityDetector d(0.5f, 16, 512, 8192, 240000, model);
  // Audio is ignored until the detector is started. Speech still running at the end stays in the
  // result as a segment with is_complete false.
  d.start();
  d.process_audio(audio.data(), audio.size(), rate);
  d.deactivate();
  return d.segments;
}

// Sums the segment lengths without merging overlaps, so audio repeated in the pre-roll of a
// following segment counts twice.
double covered(const std::vector<VoiceActivitySegment>& segments) {
  double total = 0;
  for (const VoiceActivitySegment& s : segments) total += s.end_time - s.start_time;
  return total;
}

// A closing "]" marks a complete segment and ")" one still open when the audio ended, as in
// "[0.500000, 2.000000) ".
std::string describe(const std::vector<VoiceActivitySegment>& segments) {
  std::string text;
  for (const VoiceActivitySegment& s : segments) {
    text += "[" + std::to_string(s.start_time) + ", " + std::to_string(s.end_time) + (s.is_complete ? "]" : ")") + " ";
  }
  return text;
}

// The same model converted without graph optimisation.
SileroVad& unoptimised() {
  // The model reads these bytes in place, so they are declared first: statics are destroyed in
  // reverse order, and the buffer outlives the model.
  static const std::string bytes = qvtest::read_file(std::string(QV_TEST_MODELS_DIR) + "/silero/unoptimised.ort");
  static SileroVad model(bytes.data(), bytes.size(), 16000, 32, 0.5f);
  return model;
}

// The compiled-in model cuts `audio` exactly as the unoptimised one does.
void expect_as_unoptimised(const std::vector<float>& audio, int rate, const std::vector<VoiceActivitySegment>& segments) {
  ASSERT_TRUE(unoptimised().ok());
  const std::vector<VoiceActivitySegment> plain = detect(audio, rate, &unoptimised());
  // The sizes must match before the loop indexes both lists. The comparisons that follow are
  // exact, with no tolerance, for times and samples alike.
  ASSERT_EQ(segments.size(), plain.size()) << describe(segments) << " vs " << describe(plain);
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(segments[i].start_time, plain[i].start_time) << i;
    EXPECT_EQ(segments[i].end_time, plain[i].end_time) << i;
    EXPECT_EQ(segments[i].is_complete, plain[i].is_complete) << i;
    EXPECT_EQ(segments[i].audio_data, plain[i].audio_data) << i;
  }
}

// Segments the recording once for the whole suite and lets the tests compare their own results
// with that reference, which they only read. The temporary directory, by contrast, is new for each
// test.
class JfkSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reference_ = new std::vector<VoiceActivitySegment>(detect(read_wav(QV_SAMPLE_JFK).mono(), 16000)); }
  static void TearDownTestSuite() {
    delete reference_;
    reference_ = nullptr;
  }
  static std::vector<VoiceActivitySegment>* reference_;
  qvtest::TempDir dir_;
};
std::vector<VoiceActivitySegment>* JfkSpeech::reference_ = nullptr;

TEST_F(JfkSpeech, SegmentsCoverTheSpeech) {
  const std::vector<VoiceActivitySegment>& segments = *reference_;
  // "And so, my fellow Americans, ask not what your country can do for you,
  // ask what you can do for your country." fills the 11 s from about 0.3 s
  // to 10.6 s, with pauses between the phrases.
  ASSERT_FALSE(segments.empty());
  EXPECT_LT(segments.front().start_time, 1.0f) << describe(segments);
  EXPECT_GT(segments.back().end_time, 9.5f) << describe(segments);
  EXPECT_GT(covered(segments), 7.0) << describe(segments);
  for (const VoiceActivitySegment& s : segments) {
    EXPECT_GE(s.start_time, 0.0f);
    EXPECT_LE(s.end_time, 11.0f);
    // Adding 0.5 before the cast rounds to the nearest sample; a product of 23999.99 would
    // otherwise truncate to 23999 instead of 24000.
    EXPECT_EQ(s.audio_data.size(), static_cast<size_t>((s.end_time - s.start_time) * 16000.0f + 0.5f));
  }
  // The same request gives the same segments, whatever ran before.
  const std::vector<VoiceActivitySegment> again = detect(read_wav(QV_SAMPLE_JFK).mono(), 16000);
  ASSERT_EQ(again.size(), segments.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].start_time, segments[i].start_time);
    EXPECT_EQ(again[i].end_time, segments[i].end_time);
    EXPECT_EQ(again[i].audio_data, segments[i].audio_data);
  }
}

TEST_F(JfkSpeech, DetectorsOnSeveralThreadsShareTheModel) {
  // Each detector keeps its own stream, so concurrent runs on the one shared
  // model cut the recording as a lone run does.
  const std::vector<float> audio = read_wav(QV_SAMPLE_JFK).mono();
  std::vector<std::vector<VoiceActivitySegment>> results(3);
  std::vector<std::thread> threads;
  // The vector is sized beforehand and never grows, so each captured reference stays valid and
  // each thread writes only its own element. The audio is shared read-only.
  for (auto& result : results) threads.emplace_back([&audio, &result] { result = detect(audio, 16000); });
  for (std::thread& t : threads) t.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), reference_->size());
    for (size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].start_time, (*reference_)[i].start_time);
      EXPECT_EQ(result[i].audio_data, (*reference_)[i].audio_data);
    }
  }
}

TEST_F(JfkSpeech, SameSegmentsAsTheUnoptimisedModel) {
  expect_as_unoptimised(read_wav(QV_SAMPLE_JFK).mono(), 16000, *reference_);
}

TEST_F(JfkSpeech, OtherRatesAndStereoGiveTheSameSegments) {
  const struct {
    const char* name;
    const char* sox_args;
  } variants[] = {{"8k", "-r 8000"}, {"44k1", "-r 44100"}, {"48k", "-r 48000"}, {"stereo", "-c 2"}};
  for (const auto& v : variants) {
    const std::string path = dir_.file(std::string(v.name) + ".wav");
    // The depth is forced to 16 bits because read_wav refuses any other.
    sh(std::string("sox ") + QV_SAMPLE_JFK + " -b 16 " + v.sox_args + " " + path);
    const Wav wav = read_wav(path);
    const std::vector<VoiceActivitySegment> segments = detect(wav.mono(), wav.rate);
    SCOPED_TRACE(std::string(v.name) + ": " + describe(segments) + " vs " + describe(*reference_));
    // Resampling alters the samples, so the total and the outer edges are compared within
    // tolerances, and the number of segments is left free.
    EXPECT_NEAR(covered(segments), covered(*reference_), 1.0);
    ASSERT_FALSE(segments.empty());
    EXPECT_NEAR(segments.front().start_time, reference_->front().start_time, 0.3);
    EXPECT_NEAR(segments.back().end_time, reference_->back().end_time, 0.3);
  }
}

TEST(SynthesisedSpeech, SentencesSeparatedBySilence) {
  qvtest::TempDir dir;
  const char* sentences[] = {"The quick brown fox jumps over the lazy dog.",
                             "Please call Stella and ask her to bring these things with her from the store.",
                             "Seven red balloons drifted slowly above the quiet harbour."};
  const double gap = 2.5;
  sh("sox -n -r 16000 -c 1 -b 16 " + dir.file("gap.wav") + " trim 0 " + std::to_string(gap));
  // The recording opens with a gap, which is why the running time t starts at the gap's length and
  // not at zero.
  std::string parts = dir.file("gap.wav");
  std::vector<std::pair<double, double>> speech;  // where each sentence's file lies
  double t = gap;
  for (int i = 0; i < 3; ++i) {
    const std::string raw = dir.file("raw" + std::to_string(i) + ".wav");
    const std::string s16 = dir.file("s" + std::to_string(i) + ".wav");
    sh(std::string("espeak-ng -w ") + raw + " \"" + sentences[i] + "\"");
    // sox joins files only when their rates and channel counts agree, so each sentence is brought
    // to the format of the gap first.
    sh("sox " + raw + " -r 16000 -c 1 -b 16 " + s16);
    const double length = read_wav(s16).seconds();
    // With a first sentence of 3 s this stores 2.5 to 5.5, and the second sentence then starts at
    // 8.0.
    speech.emplace_back(t, t + length);
    t += length + gap;
    parts += " " + s16 + " " + dir.file("gap.wav");
  }
  sh("sox " + parts + " " + dir.file("all.wav"));
  const Wav all = read_wav(dir.file("all.wav"));
  ASSERT_EQ(all.rate, 16000);
  const std::vector<VoiceActivitySegment> segments = detect(all.mono(), all.rate);
  SCOPED_TRACE(describe(segments));
  // Runs before the count is asserted, so a wrong number of segments still shows whether the two
  // models disagree.
  expect_as_unoptimised(all.mono(), all.rate, segments);
  ASSERT_EQ(segments.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Each segment holds one sentence: it starts up to the pre-roll (0.5 s)
    // before the sentence and ends shortly after it (the smoothing window is
    // 0.5 s), never reaching into the next sentence.
    EXPECT_TRUE(segments[i].is_complete);
    // The lower bound is the 0.512 s pre-roll plus some slack. The 2.5 s gaps keep these windows
    // from reaching a neighbouring sentence.
    EXPECT_GT(segments[i].start_time, speech[i].first - 0.8);
    EXPECT_LT(segments[i].start_time, speech[i].first + 0.5);
    EXPECT_GT(segments[i].end_time, speech[i].second - 0.5);
    EXPECT_LT(segments[i].end_time, speech[i].second + 1.0);
  }
}

TEST(NonSpeech, SilenceAndNoiseGiveNoSegments) {
  const std::vector<float> silence(16000 * 10, 0.0f);
  EXPECT_TRUE(detect(silence, 16000).empty());
  // At 48 kHz the silence also passes through the resampler.
  EXPECT_TRUE(detect(std::vector<float>(48000 * 5, 0.0f), 48000).empty());
  // The fixed seed makes runs repeatable. One generator serves the three levels, so each gets a
  // different stretch of noise.
  std::mt19937 random(7);
  for (float level : {0.001f, 0.01f, 0.05f}) {
    std::normal_distribution<float> noise(0.0f, level);
    std::vector<float> audio(16000 * 10);
    for (float& s : audio) s = noise(random);
    const std::vector<VoiceActivitySegment> segments = detect(audio, 16000);
    EXPECT_TRUE(segments.empty()) << level << ": " << describe(segments);
    // As the segments should be empty here, this checks that the unoptimised model finds no speech
    // in the noise either.
    expect_as_unoptimised(audio, 16000, segments);
  }
}

}  // namespace
