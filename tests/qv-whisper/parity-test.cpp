// qv-whisper against whisper.cpp's own command-line program (built from the same tree):
// the same model, audio and decoding settings give the same segments and text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/line-protocol.h"
#include "tests/qv-whisper/wav-file.h"
#include "tests/support/process-harness.h"
#include "tests/support/temp-dir.h"

namespace {

using nlohmann::json;

const std::string kBin = QV_WHISPER_BIN;
const std::string kCli = QV_WHISPER_CLI;
const std::string kModel = std::string(QV_TEST_MODELS_DIR) + "/whisper/ggml-small-random.bin";

// The segments of whisper-cli's CSV output ("start,end,text" in milliseconds, the text
// quoted with doubled quotes, possibly spanning lines), shaped like qv-whisper's reply:
// trimmed, empty ones dropped, times in seconds, text made valid UTF-8 the same way.
json cli_segments(const std::string& csv) {
  const std::string header = "start,end,text\n";
  EXPECT_EQ(csv.compare(0, header.size(), header), 0);
  json segments = json::array();
  std::size_t at = header.size();
  while (at < csv.size()) {
    const std::size_t c1 = csv.find(',', at);
    const std::size_t c2 = csv.find(',', c1 + 1);
    const long long ms0 = std::stoll(csv.substr(at, c1 - at));
    const long long ms1 = std::stoll(csv.substr(c1 + 1, c2 - c1 - 1));
    EXPECT_EQ(csv[c2 + 1], '"');
    std::string text;
    std::size_t i = c2 + 2;
    for (;; ++i) {
      if (csv[i] == '"') {
        if (i + 1 < csv.size() && csv[i + 1] == '"') {
          text += '"';
          ++i;
          continue;
        }
        break;
      }
      text += csv[i];
    }
    at = i + 2;  // the closing quote and the line feed
    const std::string trimmed = protocol::trim(text);
    if (trimmed.empty()) continue;
    segments.push_back({{"t0", static_cast<double>(ms0 / 10) / 100.0},
                        {"t1", static_cast<double>(ms1 / 10) / 100.0},
                        {"text", json::parse(protocol::line_text(trimmed))}});
  }
  return segments;
}

TEST(WhisperCliParity, SameSegmentsAndTextForEachModeAndPrompt) {
  qvtest::TempDir dir;
  const std::string short_wav = dir.write("short.wav", wavfile::pcm16(wavfile::noise(16000 * 3, 5), 16000, 1));
  const std::vector<std::string> common = {"-m", kModel, "-t", "1", "-l", "en", "-bo", "5", "-bs", "5", "-sns", "-np"};
  const struct {
    std::string name;
    std::string wav;
    json request;
    std::vector<std::string> cli;
  } cases[] = {
      {"dictation", QV_SAMPLE_JFK, json::object(), {"-nf"}},
      {"meeting", QV_SAMPLE_JFK, {{"mode", "meeting"}}, {"-tpi", "0.2"}},
      {"prompt", short_wav, {{"words", {" alpha", "beta "}}, {"carryPrompt", true}},
       {"-nf", "--prompt", "alpha, beta", "--carry-initial-prompt"}},
  };

  qvtest::Process helper(kBin, {"--model", kModel, "--threads", "1"});
  ASSERT_TRUE(helper.read_json());
  for (const auto& c : cases) {
    json request = c.request;
    request["id"] = c.name;
    request["audioPath"] = c.wav;
    ASSERT_TRUE(helper.write_json(request));
    const auto reply = helper.read_json();
    ASSERT_TRUE(reply && reply->contains("segments")) << c.name << " " << helper.stderr_text();

    std::vector<std::string> args = common;
    args.insert(args.end(), c.cli.begin(), c.cli.end());
    const std::string prefix = dir.file(c.name);
    args.insert(args.end(), {"-f", c.wav, "-ocsv", "-of", prefix});
    const auto cli = qvtest::run_process(kCli, args);
    ASSERT_EQ(cli.status, 0) << c.name << " " << cli.stderr_text;
    const json expected = cli_segments(qvtest::read_file(prefix + ".csv"));

    EXPECT_FALSE(expected.empty()) << c.name;  // the random model does produce text
    EXPECT_EQ((*reply)["segments"], expected) << c.name;
    std::string text;
    for (const auto& s : expected) text += (text.empty() ? "" : " ") + s["text"].get<std::string>();
    EXPECT_EQ((*reply)["text"], text) << c.name;
  }
  EXPECT_EQ(helper.finish(), 0);
}

}  // namespace
