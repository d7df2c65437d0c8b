// The real backend on real speech: qv-speech against PocketSphinx called directly with
// the same model, the same prior, the same 10 ms steps and the same utterance cutting.
#include <gtest/gtest.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/bare/pocketsphinx-bare.h"
#include "qv-speech/modules.h"
#include "qv-speech/pcm-audio.h"
#include "qv-speech/pocketsphinx-backend.h"
#include "qv-speech/result-collector.h"
#include "tests/qv-speech/speech-test-support.h"
#include "tests/support/process-harness.h"
#include "tests/support/temp-dir.h"

namespace {

using qv_speech::json;

// The reference for the error rates. Its case and punctuation do not count, since words() removes
// both.
const char* kTruth = "And so my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";

// Lower-cases the text and cuts it at characters other than letters and apostrophes, so "Don't
// stop." gives "don't" and "stop". Digits separate words and are lost.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  // The added space flushes the last word. The casts to unsigned char are needed because the
  // cctype functions are undefined for negative char values.
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// Word-level edit distance divided by the length of the truth, which must hold at least one word.
// "ask what" against "ask not what" needs one edit, so the rate is 1/3. Extra words in the
// hypothesis can push it above 1.
double wordErrorRate(const std::string& hypothesis, const std::string& truth) {
  const auto h = words(hypothesis), t = words(truth);
  // One row of the distance table is enough: after round i, row[j] is the number of edits between
  // the first i true words and the first j heard ones. It starts as j, the cost against no true
  // words.
  std::vector<std::size_t> row(h.size() + 1);
  for (std::size_t j = 0; j <= h.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= t.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= h.size(); ++j) {
      // The old row[j] is the next column's diagonal, so it is saved before being overwritten.
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (t[i - 1] == h[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return static_cast<double>(row[h.size()]) / static_cast<double>(t.size());
}

// PocketSphinx on its own, decoding as the helper does.
std::string decodeDirectly(const std::int16_t* samples, std::size_t count) {
  ps_decoder_t* decoder = bare::loadDecoder();
  const std::string text = bare::decode(decoder, samples, count).text;
  ps_free(decoder);
  return text;
}

std::vector<std::int16_t> jfkSamples() {
  qv_speech::AudioFile file(QV_SAMPLE_JFK);
  // The buffer is sized for the whole file, so one read fetches the recording. The samples are
  // copied out at the end because the pointer belongs to the buffer, which dies with this
  // function.
  auto buffer = qv_speech::AudioBuffer::make(file.format(), static_cast<std::uint32_t>(file.length()));
  file.read(*buffer);
  const std::int16_t* samples = buffer->int16Data(0);
  return std::vector<std::int16_t>(samples, samples + buffer->frameLength());
}

// The library's own text for the whole recording, decoded once for all tests.
const std::string& directJfk() {
  // Decoded on first use and not at program start, so a run whose tests are skipped does not load
  // the model.
  static const std::string text = [] {
    const std::vector<std::int16_t> jfk = jfkSamples();
    return decodeDirectly(jfk.data(), jfk.size());
  }();
  return text;
}

// Skipping in SetUp keeps the test body from running, so each test here may take the model for
// granted.
class RealSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv_speech::PocketSphinxModel{qv_speech::kDefaultPocketSphinxModelDir}.present()) {
      GTEST_SKIP() << "pocketsphinx-en-us is not installed";
    }
  }
};

// Final texts of the first 4 s of jfk.wav fed to an analyzer in buffers of `size` samples.
std::vector<std::string> analyseInPieces(qv_speech::SpeechBackend& backend, std::size_t size) {
  const std::vector<std::int16_t> jfk = jfkSamples();
  const auto module = qv_speech::makeTranscriberModule("transcriber", {"en_US"}, true);
  qv_speech::SpeechAnalyzer analyzer({module}, backend.makeRecognizer({module}));
  std::vector<std::string> finals;
  // Volatile pieces are left out, since they may depend on how the audio arrives; the finals are
  // what gets compared.
  auto collector = qv_speech::startResultCollector(module, [&](const qv_speech::Piece& piece) {
    if (piece.isFinal) finals.push_back(piece.text);
  });
  auto input = std::make_shared<qv_speech::AnalyzerInputStream>();
  analyzer.start(input);
  // 64000 samples are 4 s at 16 kHz. With a size of 1001 that makes 63 full buffers and a last one
  // of 937.
  for (std::size_t at = 0; at < 64000; at += size) {
    const std::size_t n = std::min(size, std::size_t{64000} - at);
    auto buffer = qv_speech::pcm16Buffer(speechtest::pcm16({jfk.begin() + at, jfk.begin() + at + n}), 16000, 1);
    input->yield(std::move(buffer));
  }
  // The order matters: the input is closed first, then the analyzer works through what is queued,
  // and the collector is awaited last, so that `finals` is complete and no callback is still
  // writing to it when it is returned.
  input->finish();
  analyzer.finalizeAndFinishThroughEndOfInput();
  collector->await(qv_speech::SystemClock(), 60000);
  return finals;
}

TEST_F(RealSpeech, TheWordsDoNotDependOnHowTheAudioIsSplit) {
  const auto backend = qv_speech::makePocketSphinxBackend(qv_speech::kDefaultPocketSphinxModelDir, false);
  const auto whole = analyseInPieces(*backend, 64000);
  // Two empty lists would be equal too, so there must be some text to compare.
  ASSERT_FALSE(whole.empty());
  // A 10 ms step is 160 samples and 1001 is not a multiple of it, so buffer edges fall inside
  // steps and the remainder has to be carried over.
  EXPECT_EQ(analyseInPieces(*backend, 1001), whole);
}

TEST_F(RealSpeech, OneShotRequestsGiveTheLibrarysWordsWithPartialsAndSegments) {
  const std::vector<std::int16_t> jfk = jfkSamples();
  const std::string& direct = directJfk();
  // A loose bound that shows the reference itself is recognisable speech, since the helper's
  // replies are compared with it and not with the truth.
  EXPECT_LT(wordErrorRate(direct, kTruth), 0.5) << direct;

  // The first 5.5 s at 44.1 kHz stereo, and what the helper's conversion makes of them.
  const std::string base64 = speechtest::pcm16(jfk);
  std::vector<std::int16_t> stereo;
  {
    auto mono = qv_speech::pcm16Buffer(speechtest::pcm16({jfk.begin(), jfk.begin() + 88000}), 16000, 1);
    auto up = qv_speech::convertBuffer(std::move(mono), qv_speech::AudioFormat::int16(44100, 2));
    // The two channels are interleaved from channel 0's pointer on, hence twice the frame count.
    stereo.assign(up.int16Data(0), up.int16Data(0) + up.frameLength() * 2);
  }
  const std::string stereoBase64 = speechtest::pcm16(stereo);
  // The expected text is decoded from audio that went through the same conversions, because
  // resampling changes the samples and could change the words.
  auto back = qv_speech::convertBuffer(qv_speech::pcm16Buffer(stereoBase64, 44100, 2),
                                       qv_speech::AudioFormat::int16(16000, 1));
  const std::string directStereo = decodeDirectly(back.int16Data(0), back.frameLength());

  qvtest::Process speech(QV_SPEECH_BIN, {});
  // The process writes a line of its own at start; it is read here so that it is not taken for a
  // reply.
  ASSERT_TRUE(speech.read_line());
  speech.write_json({{"id", "file"}, {"audioPath", QV_SAMPLE_JFK}});
  speech.write_json({{"id", "pcm"}, {"pcm16", base64}, {"mode", "meeting"}});
  speech.write_json({{"id", "stereo"}, {"pcm16", stereoBase64}, {"sampleRate", 44100}, {"channels", 2}, {"stream", false}});
  std::map<std::string, json> replies;
  std::map<std::string, int> partials;
  // Lines of the three requests may be mixed, so they are sorted by id. A line with "partial" is
  // interim and must not follow its request's reply.
  while (replies.size() < 3) {
    const auto line = speech.read_json();
    ASSERT_TRUE(line) << speech.stderr_text();
    const std::string id = (*line)["id"];
    if (line->contains("partial")) {
      EXPECT_EQ(replies.count(id), 0u);
      ++partials[id];
    } else {
      replies[id] = *line;
    }
  }
  EXPECT_EQ(replies["file"]["text"], direct);
  EXPECT_EQ(replies["pcm"]["text"], direct);
  EXPECT_EQ(replies["stereo"]["text"], directStereo);
  // The file request gives partials by default; "meeting" mode and "stream": false each give none.
  EXPECT_GE(partials["file"], 3);
  EXPECT_EQ(partials["pcm"], 0);
  EXPECT_EQ(partials["stereo"], 0);
  // Segments lie on the speech: inside the 11 s recording, in order.
  const json& segments = replies["file"]["segments"];
  ASSERT_GE(segments.size(), 2u);
  double last = 0.0;
  for (const json& segment : segments) {
    // `last` is the end of the previous segment, so segments may touch but not overlap.
    EXPECT_GE(segment["t0"].get<double>(), last);
    EXPECT_GT(segment["t1"].get<double>(), segment["t0"].get<double>());
    EXPECT_LE(segment["t1"].get<double>(), 11.0);
    last = segment["t1"];
  }
  EXPECT_EQ(speech.finish(), 0);
}

TEST_F(RealSpeech, AStreamInTenthsOfASecondIsAsGoodAsOneShotAndCancelStopsPartials) {
  const std::vector<std::int16_t> jfk = jfkSamples();
  const std::string& direct = directJfk();

  qvtest::Process speech(QV_SPEECH_BIN, {});  // a fresh process: its first request
  ASSERT_TRUE(speech.read_line());
  speech.write_json({{"id", 1}, {"op", "stream"}});
  speech.write_json({{"id", 2}, {"op", "stream"}});
  // 1600 samples are a tenth of a second, so the 176000 samples make 110 chunks. Stream 2 gets
  // those starting below 32000, which are 20, and is cancelled in the round that starts at exactly
  // 32000; the step has to divide that number for the cancel to be sent.
  for (std::size_t at = 0; at < jfk.size(); at += 1600) {
    const std::vector<std::int16_t> piece(jfk.begin() + static_cast<std::ptrdiff_t>(at),
                                          jfk.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1600, jfk.size())));
    speech.write_json({{"op", "chunk"}, {"stream", 1}, {"pcm16", speechtest::pcm16(piece)}});
    if (at < 32000) speech.write_json({{"op", "chunk"}, {"stream", 2}, {"pcm16", speechtest::pcm16(piece)}});
    if (at == 32000) speech.write_json({{"op", "cancel"}, {"stream", 2}});
  }
  speech.write_json({{"op", "end"}, {"stream", 1}});
  std::vector<std::string> growing;
  json end, cancelled;
  bool partialAfterCancel = false;
  // Both streams write to one output, so reading goes on until each has its closing line: the one
  // with "totalMs" for stream 1, the error for stream 2.
  while (end.is_null() || cancelled.is_null()) {
    const auto line = speech.read_json();
    ASSERT_TRUE(line) << speech.stderr_text();
    const json& id = (*line)["id"];
    if (id == 1 && line->contains("partial")) growing.push_back((*line)["partial"]);
    if (id == 1 && line->contains("totalMs")) end = *line;
    // `cancelled` is set further down, so this catches partials that come after the cancel reply.
    if (id == 2 && line->contains("partial") && !cancelled.is_null()) partialAfterCancel = true;
    if (id == 2 && line->contains("error")) cancelled = *line;
  }
  EXPECT_EQ(cancelled, (json{{"id", 2}, {"error", "cancelled"}, {"chunks", 20}}));
  EXPECT_FALSE(partialAfterCancel);
  ASSERT_GE(growing.size(), 5u);
  EXPECT_LT(words(growing.front()).size(), words(growing.back()).size());
  EXPECT_EQ(end["seconds"], 11.0);
  EXPECT_EQ(end["chunks"], 110);
  const double streamed = wordErrorRate(end["text"], kTruth), oneShot = wordErrorRate(direct, kTruth);
  // The streamed text may differ from the one-shot text, so the error rates are compared. Over the
  // 22 true words, 0.1 allows two more wrong words.
  EXPECT_LE(streamed, oneShot + 0.1) << end["text"] << " / " << direct;
  EXPECT_EQ(speech.finish(), 0);
}

TEST_F(RealSpeech, AHostThatReadsSlowlyStillGetsTheTranscript) {
  // The first 4 s of jfk.wav, as a file and as a stream's one chunk.
  std::vector<std::int16_t> jfk = jfkSamples();
  // Cutting the samples before anything else gives the file, the chunk and the direct decoding the
  // same 4 s.
  jfk.resize(64000);
  qvtest::TempDir dir;
  const std::string path = dir.write(
      "jfk4.wav", speechtest::wavFile(1, 1, 16000, 16, std::string(reinterpret_cast<const char*>(jfk.data()), jfk.size() * 2)));
  const std::string direct = decodeDirectly(jfk.data(), jfk.size());
  ASSERT_FALSE(direct.empty());
  qv_speech::ManualClock clock;
  speechtest::RecordingSink sink;
  qv_speech::SpeechHelper helper(qv_speech::makePocketSphinxBackend(qv_speech::kDefaultPocketSphinxModelDir, false),
                                 clock, sink, [] { return std::string("6.1.0"); });
  // A file, then a stream's "end": each time the host stops reading at the first partial
  // line and reads again a minute later, when the analysis has long finished.
  sink.closeGate();
  // The request blocks on the closed gate, so it needs a thread of its own while this one moves
  // the clock and opens the gate.
  std::thread request([&] { helper.dispatch({{"id", "file"}, {"audioPath", path}}); });
  ASSERT_TRUE(sink.waitForBlockedWriter());
  // The clock may move only once the helper is waiting on it; time that passed before the wait
  // began would not count towards its deadline.
  ASSERT_TRUE(clock.waitForSleeps(1));
  clock.advance(60000);
  sink.openGate();
  request.join();
  // The last line must be the transcript and not a timeout error: a slow reader must not use up
  // the time allowed for the analysis.
  EXPECT_EQ(sink.lines().back()["text"], direct);

  helper.dispatch({{"id", "s"}, {"op", "stream"}});
  // Closed after the stream is open, so that the first line to get stuck is one caused by the
  // chunk.
  sink.closeGate();
  helper.dispatch({{"op", "chunk"}, {"stream", "s"}, {"pcm16", speechtest::pcm16(jfk)}});
  ASSERT_TRUE(sink.waitForBlockedWriter());
  helper.dispatch({{"op", "end"}, {"stream", "s"}});
  ASSERT_TRUE(clock.waitForSleeps(2));
  clock.advance(60000);
  sink.openGate();
  // The end is handled by a task after dispatch() has returned, so the last line is known only
  // when the tasks are done.
  helper.waitForTasks();
  EXPECT_EQ(sink.lines().back()["text"], direct);
}

TEST_F(RealSpeech, ATextHoldingANulNamesNoFileAndNoLocale) {
  // The recording exists under the name before the NUL; the path names no file.
  qvtest::TempDir dir;
  const std::string wav = dir.write("speech.wav", qvtest::read_file(QV_SAMPLE_JFK));
  const std::string nulPath = speechtest::withNul(wav, ".txt");
  const std::string nulLocale = speechtest::withNul("en_US", "x");
  using speechtest::cannotOpen;
  // Code that passed these texts on as C strings would stop at the NUL, open the recording and
  // find en_US installed. The replies must show the whole text as unknown and repeat it uncut. The
  // second row has no NUL and names a missing file, which must be reported in the same way.
  const std::vector<std::pair<json, json>> cases = {
      {{{"id", 1}, {"audioPath", nulPath}, {"stream", false}}, cannotOpen(1, nulPath)},
      {{{"id", 2}, {"audioPath", wav + ".txt"}}, cannotOpen(2, wav + ".txt")},
      {{{"id", 3}, {"op", "install"}, {"locale", nulLocale}},
       {{"id", 3}, {"error", "asset-install-failed"}, {"detail", "no assets to install for " + nulLocale + " (status unsupported)"}}},
      {{{"id", 4}, {"op", "status"}, {"locale", nulLocale}},
       {{"id", 4}, {"locale", nulLocale}, {"status", "unsupported"}, {"dictation", "unsupported"},
        {"transcriber", "unsupported"}, {"installed", {"en_US"}}, {"supported", {"en_US"}}}},
  };
  qvtest::Process speech(QV_SPEECH_BIN, {});
  ASSERT_TRUE(speech.read_line());
  for (const auto& [request, reply] : cases) {
    speech.write_json(request);
    const auto line = speech.read_json();
    ASSERT_TRUE(line) << speech.stderr_text();
    EXPECT_EQ(*line, reply) << request.dump();
  }
  EXPECT_EQ(speech.finish(), 0);
}

// Resident memory of a process in MiB.
long residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB, and stol skips the padding and stops before the unit:
    // "VmRSS:  204800 kB" becomes 200. Without such a line the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

TEST_F(RealSpeech, TwentyStreamOpensHoldFourRecognizersAndGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
#endif
  qvtest::Process speech(QV_SPEECH_BIN, {});
  ASSERT_TRUE(speech.read_line());
  std::string opens;
  // The requests are gathered into one write, so all 20 opens are sent before any stream is
  // closed.
  for (int id = 0; id < 20; ++id) opens += json{{"id", id}, {"op", "stream"}}.dump() + "\n";
  ASSERT_TRUE(speech.write(opens));
  int open = 0;
  for (int id = 0; id < 20; ++id) {
    const auto line = speech.read_json();
    ASSERT_TRUE(line) << speech.stderr_text();
    ASSERT_EQ((*line)["id"], id);
    // value() gives "" for a line without "stream", so an error line takes the other branch
    // instead of throwing.
    if (line->value("stream", "") == "open") {
      ++open;
    } else {
      EXPECT_EQ(*line, (json{{"id", id}, {"error", "busy"}, {"detail", "at most 4 streams may be open or finishing at once"}}));
    }
  }
  EXPECT_EQ(open, 4);
  // About 90 MiB per recognizer.
  EXPECT_LT(residentMiB(speech.pid()), 600);
  // Even ids are cancelled and odd ones ended, so both ways of closing a stream have to give the
  // memory back.
  for (int id = 0; id < 4; ++id) speech.write_json({{"op", id % 2 ? "end" : "cancel"}, {"stream", id}});
  // Each stream's reply is awaited before measuring; until then its recognizer may still be in
  // use.
  for (int id = 0; id < 4; ++id) ASSERT_TRUE(speech.read_json()) << speech.stderr_text();
  // Two recognizers stay ready for the next requests; the others have gone.
  EXPECT_LT(residentMiB(speech.pid()), 250);
  EXPECT_EQ(speech.finish(), 0);
}

}  // namespace
