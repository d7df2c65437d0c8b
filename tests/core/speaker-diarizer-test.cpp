// The speaker diarizer front on the stand-in diarization models: stable ids
// and first-appearance indices, failures inside a call, and speaker turns on
// transcript lines through the flat API.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/sotto-c-api/sotto-c-api.h"
#include "core/speaker-diarizer.h"
#include "diarization/engine.h"
#include "diarization/streaming-session.h"
#include "tests/support/audio.h"
#include "tests/support/temp-dir.h"

namespace {

const std::string kDiarization = std::string(QV_TEST_MODELS_DIR) + "/diarization";

// Sets only the two model paths and leaves every other option at its default, so a test can change
// a single field of the returned copy.
SpeakerDiarizerOptions stand_in_options() {
  SpeakerDiarizerOptions options;
  options.segmentation_model.path = kDiarization + "/segmentation.ort";
  options.embedding_model.path = kDiarization + "/embedding.ort";
  return options;
}

// The recording is read on the first call and kept for the rest of the run, so callers may hold
// the reference without copying the samples.
const std::vector<float>& two_voices() {
  static const std::vector<float> audio = qvtest::read_wav_mono16(kDiarization + "/two_voices.wav");
  return audio;
}

struct VoiceTurn {
  std::string voice;
  double start;
  double end;
};

// The true turns of the recording, parsed once from the JSON file beside it. A missing key makes
// at() throw, so a damaged file fails the test that asks first.
const std::vector<VoiceTurn>& truth() {
  static const std::vector<VoiceTurn> turns = [] {
    const nlohmann::json doc = nlohmann::json::parse(qvtest::read_file(kDiarization + "/two_voices.json"));
    std::vector<VoiceTurn> out;
    for (const auto& t : doc.at("turns")) out.push_back({t.at("voice"), t.at("start"), t.at("end")});
    return out;
  }();
  return turns;
}

// The voice speaking at time t, or "" in a pause.
std::string voice_at(double t) {
  for (const VoiceTurn& turn : truth()) {
    // Both ends count as part of the turn, so at a moment shared by two turns the earlier one in
    // the list wins.
    if (t >= turn.start && t <= turn.end) return turn.voice;
  }
  return "";
}

// Seconds each speaker id speaks within the true turns of each voice.
std::map<std::string, std::map<uint64_t, double>> time_by_voice(const std::vector<SpeakerTurn>& turns) {
  std::map<std::string, std::map<uint64_t, double>> out;
  for (const SpeakerTurn& t : turns) {
    for (const VoiceTurn& v : truth()) {
      // The overlap is the earlier end minus the later start: a speaker turn from 1.0 to 3.0 and a
      // voice from 2.0 to 5.0 share 3.0 - 2.0 = 1.0 second. Turns that do not meet give zero or
      // less and are skipped. The explicit double is needed because one argument is a float.
      const double overlap = std::min<double>(t.start + t.duration, v.end) - std::max<double>(t.start, v.start);
      if (overlap > 0) out[v.voice][t.speaker_id] += overlap;
    }
  }
  return out;
}

// The id with the most seconds. On a tie the lowest id wins, because the map is ordered and only a
// larger value replaces the best. An empty map gives 0.
uint64_t dominant(const std::map<uint64_t, double>& seconds) {
  uint64_t best = 0;
  double most = -1.0;
  for (const auto& [id, s] : seconds) {
    if (s > most) {
      most = s;
      best = id;
    }
  }
  return best;
}

// One diarizer serves both calls, because the counting has to go on between them. If the first
// call starts at id s, it uses s and s + 1 with indices 0 and 1, and the second uses s + 2 and s +
// 3 with indices 2 and 3. The value of s itself is not fixed by the test.
TEST(SpeakerDiarizerFrontTest, EveryCallGivesItsSpeakersNewIdsAndIndices) {
  SpeakerDiarizer diarizer(stand_in_options());
  const std::vector<float>& audio = two_voices();
  std::vector<uint64_t> ids_of_calls;
  for (int call = 0; call < 2; ++call) {
    const std::vector<SpeakerTurn> turns = diarizer.diarize(audio.data(), audio.size(), 16000);
    ASSERT_FALSE(turns.empty());
    // Ids in order of first appearance, each with one index.
    std::vector<uint64_t> ids;
    std::map<uint64_t, int32_t> index_of;
    for (const SpeakerTurn& t : turns) {
      // The insertion succeeds only the first time an id is seen, so ids collects them in order of
      // appearance, while the next check compares every later turn with the index stored first.
      if (index_of.emplace(t.speaker_id, t.speaker_index).second) ids.push_back(t.speaker_id);
      EXPECT_EQ(index_of[t.speaker_id], t.speaker_index);
      EXPECT_GE(t.duration, 0.0f);
    }
    ASSERT_EQ(ids.size(), 2u) << "call " << call;
    // Only the first id of the first call is kept; it is the base for the expected ids of both
    // calls.
    if (call == 0) ids_of_calls.push_back(ids[0]);
    const uint64_t s = ids_of_calls[0];
    EXPECT_EQ(ids[0], s + 2 * call);
    EXPECT_EQ(ids[1], s + 2 * call + 1);
    EXPECT_EQ(index_of[ids[0]], 2 * call);
    EXPECT_EQ(index_of[ids[1]], 2 * call + 1);
    // The low and the high voice are told apart.
    auto seconds = time_by_voice(turns);
    // A voice without any overlapping turn gets an empty map here, for which dominant returns 0.
    EXPECT_NE(dominant(seconds["low"]), dominant(seconds["high"]));
  }
}

TEST(SpeakerDiarizerFrontTest, TurnsAreTheSessionsTurnsInFloat) {
  // A call runs one session over the buffer; each of the session's turns
  // becomes a speaker turn with its start in float and its duration computed
  // in double, then rounded to float.
  SpeakerDiarizer diarizer(stand_in_options());
  // The first 12 seconds, 192000 samples, copied so that the diarizer and the session get the same
  // buffer.
  const std::vector<float> audio(two_voices().begin(), two_voices().begin() + 12 * 16000);
  const std::vector<SpeakerTurn> turns = diarizer.diarize(audio.data(), audio.size(), 16000);

  diarization::ModelSources sources;
  sources.segmentation.path = kDiarization + "/segmentation.ort";
  sources.embedding.path = kDiarization + "/embedding.ort";
  diarization::DiarizationEngine engine(sources);
  diarization::StreamingDiarizationSession session(engine, {0.0, 1e18, 0.0});
  // The session has to be started before audio is added, and the turns are taken from the result
  // of ending it.
  session.start_session();
  session.add_audio_chunk(audio.data(), audio.size(), 16000);
  const std::vector<diarization::StreamingDiarizationTurn> expected = session.end_session().turns;

  // The loop below uses one index for both lists, so a different length has to end the test here.
  ASSERT_EQ(turns.size(), expected.size());
  std::map<int32_t, uint64_t> id_of_label;
  int32_t float_difference_differs = 0;
  for (size_t i = 0; i < turns.size(); ++i) {
    const auto& t = expected[i];
    EXPECT_EQ(turns[i].start, static_cast<float>(t.start)) << i;
    EXPECT_EQ(turns[i].duration, static_cast<float>(t.end - t.start)) << i;
    // Counts the turns whose duration changes when start and end are rounded to float before
    // subtracting. Between 8 and 16 seconds neighbouring floats lie about a millionth of a second
    // apart, enough to alter the last digits.
    float_difference_differs += static_cast<float>(t.end - t.start) != static_cast<float>(t.end) -
                                static_cast<float>(t.start);
    // For a label already in the map, emplace changes nothing and returns the stored entry, so
    // this compares the turn's id with the one its label had first.
    EXPECT_EQ(id_of_label.emplace(t.speaker, turns[i].speaker_id).first->second, turns[i].speaker_id) << i;
  }
  EXPECT_EQ(id_of_label.size(), 2u);
  // Durations taken as float differences would differ for some of these turns.
  EXPECT_GT(float_difference_differs, 0);
}

// An error inside diarize does not reach the caller: the result is empty, just as for silence, and
// only the line on stderr tells the two apart. A sample rate of 0 provokes the error.
TEST(SpeakerDiarizerFrontTest, FailuresInsideACallAreLoggedAndGiveNoTurns) {
  SpeakerDiarizer diarizer(stand_in_options());
  const float samples[16] = {};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(diarizer.diarize(samples, 16, 0).empty());
  const std::string log = testing::internal::GetCapturedStderr();
  // Exactly one line: "Thread <id>:speaker-diarizer.cpp:<line>:diarize(): <message>".
  const std::regex one_line(
      "Thread [^\n]*:speaker-diarizer\\.cpp:[0-9]+:diarize\\(\\): Speaker diarization failed: "
      "StreamingDiarizationSession: sample_rate must be positive\n");
  // regex_match has to cover the whole captured text, so a second log line, or text before or
  // after this one, fails the check.
  EXPECT_TRUE(std::regex_match(log, one_line)) << log;
  // No samples and silence give no speakers.
  EXPECT_TRUE(diarizer.diarize(nullptr, 0, 16000).empty());
  const std::vector<float> silence(3 * 16000, 0.0f);
  EXPECT_TRUE(diarizer.diarize(silence.data(), silence.size(), 16000).empty());
}

// A bad cadence has to surface when the diarizer is built, not later as an empty result from
// diarize. One value lies above the allowed 10 and one below 0; afterwards 0.5 must be accepted
// and still give turns.
TEST(SpeakerDiarizerFrontTest, BadAnalyzeCadenceFailsConstruction) {
  for (double cadence : {12.0, -0.5}) {
    SpeakerDiarizerOptions options = stand_in_options();
    options.analyze_cadence = cadence;
    try {
      SpeakerDiarizer diarizer(options);
      ADD_FAILURE() << cadence;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "StreamingDiarizationConfig::analyze_cadence must be >0 and <=10");
    }
  }
  SpeakerDiarizerOptions half_second = stand_in_options();
  half_second.analyze_cadence = 0.5;
  SpeakerDiarizer diarizer(half_second);
  const std::vector<float>& audio = two_voices();
  EXPECT_FALSE(diarizer.diarize(audio.data(), 12 * 16000, 16000).empty());
}

TEST(SpeakerDiarizerFrontTest, ModelsAsBytes) {
  const std::string segmentation = qvtest::read_file(kDiarization + "/segmentation.ort");
  const std::string embedding = qvtest::read_file(kDiarization + "/embedding.ort");
  SpeakerDiarizerOptions options;
  // The options hold only a pointer and a size, while the bytes belong to the two strings above.
  // These are declared before the diarizer and so outlive it.
  options.segmentation_model.data = reinterpret_cast<const uint8_t*>(segmentation.data());
  options.segmentation_model.size = segmentation.size();
  options.embedding_model.data = reinterpret_cast<const uint8_t*>(embedding.data());
  options.embedding_model.size = embedding.size();
  SpeakerDiarizer diarizer(options);
  const std::vector<float> jfk = qvtest::read_wav_mono16(QV_SAMPLE_JFK);
  const std::vector<SpeakerTurn> turns = diarizer.diarize(jfk.data(), jfk.size(), 16000);
  ASSERT_FALSE(turns.empty());
  // The recording has one speaker, so each turn must carry the id of the first.
  for (const SpeakerTurn& t : turns) EXPECT_EQ(t.speaker_id, turns[0].speaker_id);
}

// ---------------------------------------------------------------------------
// Through the flat API

using Options = std::vector<std::pair<std::string, std::string>>;

// Loads a transcriber with speaker identification on, followed by the extra options. The result is
// a handle of 0 or more, or a negative value when loading fails.
int32_t load_with_speakers(const Options& extra) {
  Options options = {{"identify_speakers", "true"}};
  options.insert(options.end(), extra.begin(), extra.end());
  std::vector<sotto_option_t> records;
  // The records point into the strings of options. Binding by reference matters: with a copy per
  // round, the pointers would dangle as soon as the round ended.
  for (const auto& [name, value] : options) records.push_back({name.c_str(), value.c_str()});
  const std::string models = std::string(QV_TEST_MODELS_DIR) + "/streaming";
  return sotto_load_transcriber_from_files(models.c_str(), 5, records.data(), records.size(), SOTTO_VERSION);
}

// Holds the transcriber handle of one test. A test stores the handle in handle_ and TearDown frees
// it, also when an ASSERT ends the test early; -1 means there is nothing to free.
class FlatApiSpeakers : public testing::Test {
 protected:
  void TearDown() override {
    if (handle_ >= 0) sotto_free_transcriber(handle_);
  }
  const transcript_t* transcribe(const std::vector<float>& audio) {
    transcript_t* out = nullptr;
    // An EXPECT is used because an ASSERT cannot stand in a function that returns a value. If the
    // call leaves out unset, the caller gets null.
    EXPECT_EQ(sotto_transcribe_without_streaming(handle_, audio.data(), audio.size(), 16000, 0, &out), 0);
    return out;
  }
  int32_t handle_ = -1;
};

// Each line's longest speaker span, as (id, index).
std::vector<std::pair<uint64_t, int32_t>> line_speakers(const transcript_t* transcript) {
  std::vector<std::pair<uint64_t, int32_t>> out;
  for (uint64_t i = 0; i < transcript->line_count; ++i) {
    const transcript_line_t& line = transcript->lines[i];
    // A line without spans still gets an entry, (0, -1), so that position i in the result always
    // belongs to line i.
    if (line.speaker_count == 0) {
      out.emplace_back(0, -1);
      continue;
    }
    const speaker_span_t* best = &line.speakers[0];
    for (uint64_t k = 1; k < line.speaker_count; ++k) {
      // Only a strictly longer span replaces the best, so with durations 1.0, 2.5 and 2.5 the
      // second one is chosen.
      if (line.speakers[k].duration > best->duration) best = &line.speakers[k];
    }
    out.emplace_back(best->speaker_id, best->speaker_index);
  }
  return out;
}

TEST_F(FlatApiSpeakers, TwoVoicesGiveTwoStableSpeakersOnTheirLines) {
  handle_ = load_with_speakers({{"diarization_model_dir", kDiarization}});
  ASSERT_GE(handle_, 0);
  const transcript_t* out = transcribe(two_voices());
  ASSERT_NE(out, nullptr);
  ASSERT_GE(out->line_count, 4u);
  const auto speakers = line_speakers(out);
  std::map<std::string, std::set<uint64_t>> ids_of_voice;
  for (uint64_t i = 0; i < out->line_count; ++i) {
    const transcript_line_t& line = out->lines[i];
    // The voice is looked up at the middle of the line, as its edges may reach into a pause: a
    // line that starts at 4.0 and lasts 2.0 is judged at 5.0.
    const std::string voice = voice_at(line.start_time + 0.5 * line.duration);
    ASSERT_FALSE(voice.empty()) << "line " << i << " at " << line.start_time;
    ASSERT_GT(line.speaker_count, 0u) << "line " << i;
    ids_of_voice[voice].insert(speakers[i].first);
    for (uint64_t k = 0; k < line.speaker_count; ++k) {
      const speaker_span_t& span = line.speakers[k];
      // Spans must lie within their line; the millisecond of slack absorbs rounding in the float
      // sums.
      EXPECT_GE(span.start, line.start_time - 1e-3f);
      EXPECT_LE(span.start + span.duration, line.start_time + line.duration + 1e-3f);
    }
  }
  // Across all its lines a voice may have only one id. A voice that was never found has an empty
  // set here and ends the test before begin() is dereferenced below.
  ASSERT_EQ(ids_of_voice["low"].size(), 1u);
  ASSERT_EQ(ids_of_voice["high"].size(), 1u);
  const uint64_t low = *ids_of_voice["low"].begin();
  const uint64_t high = *ids_of_voice["high"].begin();
  EXPECT_NE(low, high);

  // A second call: the same voices get new ids and the next indices.
  const transcript_t* again = transcribe(two_voices());
  std::set<uint64_t> second_ids;
  std::set<int32_t> second_indices;
  for (const auto& [id, index] : line_speakers(again)) {
    second_ids.insert(id);
    second_indices.insert(index);
  }
  EXPECT_EQ(second_ids.size(), 2u);
  EXPECT_EQ(second_ids.count(low), 0u);
  EXPECT_EQ(second_ids.count(high), 0u);
  EXPECT_EQ(second_indices, (std::set<int32_t>{2, 3}));
}

TEST_F(FlatApiSpeakers, OneVoiceGivesOneSpeaker) {
  handle_ = load_with_speakers({{"diarization_model_dir", kDiarization}});
  ASSERT_GE(handle_, 0);
  const transcript_t* out = transcribe(qvtest::read_wav_mono16(QV_SAMPLE_JFK));
  ASSERT_GT(out->line_count, 0u);
  std::set<uint64_t> ids;
  for (const auto& [id, index] : line_speakers(out)) {
    // A line without a speaker would show up as -1, so this also demands that every line has one.
    EXPECT_EQ(index, 0);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1u);
}

// Three loads must fail: with files that are not models, with a folder that lacks them and with no
// folder given. None of the results is stored in handle_, so TearDown has nothing to free.
TEST_F(FlatApiSpeakers, ModelFileErrorsFailTheLoad) {
  qvtest::TempDir dir;
  dir.write("segmentation.ort", "not a model");
  dir.write("embedding.ort", "not a model");
  testing::internal::CaptureStderr();
  EXPECT_LT(load_with_speakers({{"diarization_model_dir", dir.path()}}), 0);
  qvtest::TempDir empty;
  EXPECT_LT(load_with_speakers({{"diarization_model_dir", empty.path()}}), 0);
  EXPECT_LT(load_with_speakers({}), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  // The message must name the full path of the missing file, which tells this failure apart from
  // that of the unreadable models.
  EXPECT_NE(log.find("Diarization model not found: " + empty.file("segmentation.ort")), std::string::npos) << log;
  EXPECT_NE(log.find("identify_speakers needs the diarization models"), std::string::npos) << log;
}

}  // namespace
