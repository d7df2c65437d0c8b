// qv-whisper driven as a hostile host would drive it: model paths of legal but unusual
// length, damaged model files at start-up and as model switches (each ending in a ready
// line, exit status 66 or "model-load-failed", with nothing but line records on
// standard output), and a host that stops reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/qv-whisper/model-builder.h"
#include "tests/support/process-harness.h"
#include "tests/support/temp-dir.h"

// A namespace of its own: the test files are compiled as one unit.
namespace hostile_host {

using nlohmann::json;
using qvtest::Process;
using qvtest::TempDir;

const std::string kBin = QV_WHISPER_BIN;
const std::string kModel = std::string(QV_TEST_MODELS_DIR) + "/whisper/ggml-small-random.bin";
// 0.1 s of silence; the helper pads it to 1.1 s.
const std::string kSilence = std::string(4268, 'A');

json error(const json& id, const std::string& code, const std::string& detail) {
  return {{"detail", detail}, {"error", code}, {"id", id}};
}

// A folder path of at least `length` bytes inside `dir`, made of legal components.
std::string long_folder(const TempDir& dir, std::size_t length) {
  std::string path = dir.path();
  while (path.size() < length) {
    path += "/" + std::string(200, 'd');
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
  }
  return path;
}

TEST(QvWhisperHostileHost, LongModelPathsLoadAndFailLikeShortOnes) {
  TempDir dir;
  const std::string folder = long_folder(dir, 1100);
  const std::string model = dir.write(folder.substr(dir.path().size() + 1) + "/model.bin", qvtest::read_file(kModel));
  ASSERT_GE(model.size(), 1100u);
  const std::string missing = "/nonexistent/" + std::string(1100, 'A');

  {  // At start-up.
    Process p(kBin, {"--model", model, "--threads", "1"});
    const auto ready = p.read_json();
    ASSERT_TRUE(ready) << p.stderr_text();
    EXPECT_EQ((*ready)["model"], model);
    EXPECT_EQ(p.finish(), 0);
  }
  const auto run = qvtest::run_process(kBin, {"--model", missing, "--threads", "1"});
  EXPECT_EQ(run.status, 66);
  EXPECT_EQ(run.lines, std::vector<std::string>{json({{"error", "failed to load model " + missing}, {"ready", false}}).dump()});

  // As switches, to the long path and to a missing one.
  Process p(kBin, {"--model", kModel, "--threads", "1"});
  ASSERT_TRUE(p.read_json());
  p.write_json({{"id", 1}, {"model", model}, {"tokenize", "ab"}});
  const auto tokens = p.read_json();
  ASSERT_TRUE(tokens) << p.stderr_text();
  EXPECT_EQ((*tokens)["id"], 1);
  EXPECT_TRUE(tokens->contains("tokens"));
  p.write_json({{"id", 2}, {"model", missing}, {"tokenize", "ab"}});
  EXPECT_EQ(p.read_json(), error(2, "model-load-failed", "failed to load model " + missing));
  p.write_json({{"id", 3}, {"op", "status"}});
  const auto status = p.read_json();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["model"], model);
  EXPECT_EQ(p.finish(), 0);
}

TEST(QvWhisperHostileHost, HyperParametersWhisperCppCannotRunAreRefused) {
  TempDir dir;
  const std::string bytes = qvtest::read_file(kModel);
  // The weight type 5 (byte 45, 01 -> 05) and 3 audio heads in a state of 32 (byte 17,
  // 02 -> 03): an assertion at load, and one at the first request.
  const std::string ftype = dir.write("ftype.bin", bytes.substr(0, 44) + '\x05' + bytes.substr(45));
  const std::string heads = dir.write("heads.bin", bytes.substr(0, 16) + '\x03' + bytes.substr(17));
  // Full precision, whose convolution ggml's CPU code refuses in an assertion.
  std::vector<std::int64_t> h = modelbuilder::small_hyper();
  h[modelbuilder::kFtype] = modelbuilder::kF32;
  const std::string f32 = dir.write("f32.bin", modelbuilder::whole_model(h).bytes);
  for (const std::string& path : {ftype, heads, f32}) {
    const auto run = qvtest::run_process(kBin, {"--model", path, "--threads", "1"}, "{\"op\":\"ping\"}\n");
    EXPECT_EQ(run.status, 66) << path;
    EXPECT_EQ(run.lines, std::vector<std::string>{"{\"error\":\"failed to load model " + path + "\",\"ready\":false}"});
  }
  Process p(kBin, {"--model", kModel, "--threads", "1"});
  ASSERT_TRUE(p.read_json());
  int id = 0;
  for (const std::string& path : {ftype, heads, f32}) {
    p.write_json({{"id", ++id}, {"model", path}, {"pcm16", kSilence}});
    EXPECT_EQ(p.read_json(), error(id, "model-load-failed", "failed to load model " + path));
  }
  p.write_json({{"id", ++id}, {"pcm16", kSilence}});
  const auto reply = p.read_json();
  ASSERT_TRUE(reply) << p.stderr_text();
  EXPECT_TRUE(reply->contains("text")) << *reply;
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(p.unread_stdout(), "");
}

// Every line the helper wrote is one JSON object.
void expect_only_line_records(Process& p, const std::string& what) {
  for (const std::string& line : p.take_lines()) {
    const json value = json::parse(line, nullptr, false);
    EXPECT_TRUE(value.is_object()) << what << ": " << line;
  }
  EXPECT_EQ(p.unread_stdout(), "") << what;
}

// A small whole model and its damaged variants: each of the first 200 bytes changed
// (with `every_value`, each header byte, from the magic to the filter sizes, to every
// other value, and each filter value's sign and exponent byte to three values), and 64
// cuts.
struct Variant {
  std::size_t offset;  // the byte changed, or the length of a cut
  int value;           // the byte's new value; -1 for a cut
};

std::vector<Variant> variants(const std::string& bytes, bool every_value) {
  std::vector<Variant> out;
  for (std::size_t i = 0; i < 200; ++i) {
    const int old = static_cast<unsigned char>(bytes[i]);
    if (every_value && i < 56) {
      for (int v = 0; v < 256; ++v) {
        if (v != old) out.push_back({i, v});
      }
    } else if (every_value && (i - 56) % 4 == 3) {
      // The sign and exponent byte of a filter value: negative, infinite, not a number.
      for (const int v : {old ^ 0x80, 0xFF, 0x7F}) {
        if (v != old) out.push_back({i, v});
      }
    } else {
      out.push_back({i, old ^ 0xFF});
    }
  }
  for (std::size_t k = 0; k < 64; ++k) out.push_back({bytes.size() * k / 64, -1});
  return out;
}

std::string describe(const Variant& v) {
  return v.value < 0 ? "cut at " + std::to_string(v.offset)
                     : "byte " + std::to_string(v.offset) + " = " + std::to_string(v.value);
}

// The base of the damaged models: zero weights, a short text context and a vocabulary
// of the 256 single bytes (whisper.cpp's decoding looks up a few of them).
std::string loop_model() {
  std::vector<std::string> bytes;
  for (int b = 0; b < 256; ++b) bytes.emplace_back(1, static_cast<char>(b));
  std::vector<std::int64_t> h = modelbuilder::small_hyper();
  h[modelbuilder::kAudioCtx] = 1500;
  h[modelbuilder::kTextCtx] = 8;
  h[modelbuilder::kMels] = 80;
  modelbuilder::ModelBytes m;
  m.header(h, 80, 201).vocabulary(bytes).tensors(h);
  return m.bytes;
}

std::string damaged(const std::string& bytes, const Variant& v) {
  if (v.value < 0) return bytes.substr(0, v.offset);
  std::string out = bytes;
  out[v.offset] = static_cast<char>(v.value);
  return out;
}

TEST(QvWhisperHostileHost, EveryDamagedModelEndsInReadyOrRefusalAtStartUp) {
  TempDir dir;
  const std::string bytes = loop_model();
  const std::vector<Variant> all = variants(bytes, false);
  // Eight processes at a time; the requests after a load are the switch test's.
  constexpr std::size_t kBatch = 8;
  for (std::size_t first = 0; first < all.size(); first += kBatch) {
    std::vector<std::unique_ptr<Process>> batch;
    std::vector<std::string> paths;
    for (std::size_t i = first; i < std::min(all.size(), first + kBatch); ++i) {
      paths.push_back(dir.write("model-" + std::to_string(i - first) + ".bin", damaged(bytes, all[i])));
      batch.push_back(std::make_unique<Process>(kBin, std::vector<std::string>{"--model", paths.back(), "--threads", "1"}));
      batch.back()->close_stdin();
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
      Process& p = *batch[k];
      const std::string what = describe(all[first + k]);
      const auto status = p.wait();
      const std::vector<std::string> lines = p.take_lines();
      ASSERT_EQ(lines.size(), 1u) << what << ": " << p.stderr_text();
      const json line = json::parse(lines[0]);
      if (line["ready"] == true) {
        EXPECT_EQ(status, 0) << what << ": " << p.stderr_text();
      } else {
        EXPECT_EQ(line, json({{"error", "failed to load model " + paths[k]}, {"ready", false}})) << what;
        EXPECT_EQ(status, 66) << what << ": " << p.stderr_text();
      }
      EXPECT_EQ(p.unread_stdout(), "") << what;
    }
  }
}

TEST(QvWhisperHostileHost, EveryDamagedModelEndsInASwitchOrModelLoadFailed) {
  TempDir dir;
  const std::string bytes = loop_model();
  // Two copies, damaged and repaired in place, so that each switch names a file other
  // than the one in use.
  const std::string slots[2] = {dir.write("a.bin", bytes), dir.write("b.bin", bytes)};
  Process p(kBin, {"--model", kModel, "--threads", "1"});
  ASSERT_TRUE(p.read_json());
  std::string current = kModel;
  int id = 0;
  int switched = 0;
  for (const Variant& v : variants(bytes, true)) {
    const std::string& path = slots[0] == current ? slots[1] : slots[0];
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (v.value < 0) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(v.offset)), 0);
    } else {
      const char c = static_cast<char>(v.value);
      ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(v.offset)), 1);
    }
    // A transcription after every change of the header and after every 16th other
    // variant; a token count (cheap) after the others.
    json request = {{"id", ++id}, {"model", path}};
    if (v.offset < 56 || id % 16 == 0) {
      request["pcm16"] = kSilence;
    } else {
      request["tokenize"] = "ab";
    }
    p.write_json(request);
    const auto reply = p.read_json();
    ASSERT_TRUE(reply) << describe(v) << ": " << p.stderr_text().substr(p.stderr_text().size() - 2000);
    ASSERT_EQ((*reply)["id"], id) << describe(v);
    if (reply->value("error", "") == "model-load-failed") {
      EXPECT_EQ(*reply, error(id, "model-load-failed", "failed to load model " + path)) << describe(v);
    } else {
      current = path;
      ++switched;
      // The new model answers: a token count, or a whole decoding.
      EXPECT_TRUE(reply->contains(request.contains("pcm16") ? "text" : "tokens")) << describe(v) << ": " << *reply;
    }
    // Repaired for its next use.
    if (v.value < 0) {
      ASSERT_EQ(::pwrite(fd, bytes.data() + v.offset, bytes.size() - v.offset, static_cast<off_t>(v.offset)),
                static_cast<ssize_t>(bytes.size() - v.offset));
    } else {
      ASSERT_EQ(::pwrite(fd, &bytes[v.offset], 1, static_cast<off_t>(v.offset)), 1);
    }
    ::close(fd);
  }
  EXPECT_GT(switched, 100);  // the mel filter values and a few harmless header changes
  p.write_json({{"id", ++id}, {"op", "ping"}});
  EXPECT_EQ((*p.read_json())["ok"], true);
  EXPECT_EQ(p.finish(), 0) << p.stderr_text().substr(p.stderr_text().size() - 2000);
  expect_only_line_records(p, "switches");
}

TEST(QvWhisperHostileHost, AHostThatStopsReadingDoesNotEndTheHelper) {
  Process p(kBin, {"--model", kModel, "--threads", "1"});
  ASSERT_TRUE(p.read_json());
  p.close_stdout();
  for (int i = 0; i < 3; ++i) p.write_json({{"id", i}, {"op", "ping"}});
  p.write_json({{"id", 9}, {"pcm16", kSilence}});
  EXPECT_EQ(p.finish(), 0) << p.stderr_text();
}

}  // namespace hostile_host
