// The dispatcher's request loop against a fake engine: framing, operations, model
// switches and token counts.
#include "qv-whisper/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/line-protocol.h"
#include "tests/qv-whisper/fake-whisper.h"
#include "tests/support/temp-dir.h"

namespace {

using fakewhisper::FakeWhisper;
using nlohmann::json;
using qv_whisper::LoopEnd;
using qv_whisper::Options;
using qv_whisper::RequestServer;

// Ping replies and the ready line must carry this value under the whisper key, so it has to change
// together with the one the program reports.
const std::string kBuild = "a44e07845931421bb6f3447ce0010ed9dc76a118";
// The answer to a request that names no operation and has neither text to tokenize nor audio in a
// usable form.
const std::string kNoAudio = "request needs audioPath or pcm16";

// One fake engine and one set of options serve the whole test. A test may change the options
// before it calls serve, and afterwards reads the fake's records of loads, frees and calls.
class RequestLoopTest : public ::testing::Test {
 protected:
  RequestLoopTest() {
    options.model_path = "/models/a.bin";
    options.threads = 4;
    fake.segments = {{0, 100, " hi"}};
  }

  // Serves `input` through a fresh loop; returns the written lines.
  std::vector<json> serve(const std::string& input, LoopEnd* end = nullptr) {
    std::vector<json> lines;
    {
      // The first context is handed over ready made, so it does not show up in fake.loads. The
      // server lives in an inner scope because its destruction frees the current model, and the
      // tests expect that in freed_models once serve returns.
      RequestServer server(fake, options, fake.context_of(options.model_path), [] { return std::int64_t{0}; });
      std::istringstream in(input);
      const LoopEnd e = run_request_loop(in, server, [&lines](const json& line) { lines.push_back(line); });
      if (end != nullptr) *end = e;
      // Copied here because the server is gone after the block.
      last_path = server.options().model_path;
    }
    return lines;
  }
  // The id is any JSON value; null stands for a request whose id is absent or could not be read.
  static json error(const json& id, const std::string& code, const std::string& detail) {
    return {{"detail", detail}, {"error", code}, {"id", id}};
  }

  FakeWhisper fake;
  Options options;
  std::string last_path;
};

TEST_F(RequestLoopTest, AnswersTheOperations) {
  LoopEnd end{};
  // Six requests get five answers, as nothing is read after the shutdown. An id of any type comes
  // back unchanged, and an operation wins over audio in the same request.
  const auto lines = serve(
      "{\"id\":1,\"op\":\"ping\"}\n"
      "{\"op\":\"status\",\"id\":\"s\"}\n"
      "{\"id\":{\"nested\":[1]},\"op\":\"ping\",\"pcm16\":\"AAAA\"}\n"
      "{\"op\":\"ping\"}\n"
      "{\"id\":3,\"op\":\"shutdown\"}\n"
      "{\"id\":4,\"op\":\"ping\"}\n",
      &end);
  EXPECT_EQ(end, LoopEnd::kShutdown);
  const json ping = {{"helper", "qv-whisper"}, {"ok", true}, {"version", "0.1.0"}, {"whisper", kBuild}};
  auto with_id = [](json line, const json& id) {
    line["id"] = id;
    return line;
  };
  const std::vector<json> expected = {
      with_id(ping, 1),
      {{"gpu", true}, {"id", "s"}, {"maxPromptTokens", 224}, {"model", "/models/a.bin"}, {"status", "installed"}, {"threads", 4}},
      with_id(ping, {{"nested", {1}}}),
      with_id(ping, nullptr),
      {{"id", 3}, {"ok", true}},
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(fake.full_calls.empty());
  // The single free comes from the end of the server, not from the shutdown request as such.
  EXPECT_EQ(fake.freed_models, std::vector<std::string>{"/models/a.bin"});
}

TEST_F(RequestLoopTest, FramingAndRequestShapes) {
  const std::string bad_line = "{\"id\":1,";
  json ignored;
  std::string parser_message;
  // The parser is asked for its own message first, so the expected reply does not depend on the
  // wording.
  ASSERT_FALSE(protocol::parse_line(bad_line, ignored, parser_message));

  LoopEnd end{};
  // The blank lines at the front get no answer. Values that are valid JSON but not objects get a
  // bad-request with a null id.
  const auto lines = serve(
      "\n \t \r\n\r\n" + bad_line + "\n" +
          "[1,2]\n\"text\"\n42\nnull\ntrue\n"
          "{\"id\":5,\"op\":\"\"}\n"
          "{\"id\":6,\"op\":\"transcribe\",\"pcm16\":\"AAAA\"}\n"
          "{\"id\":7,\"op\":\"PING\"}\n"
          "{\"id\":8,\"op\":3}\n"
          "{\"id\":9,\"op\":null,\"audioPath\":7,\"pcm16\":false}\n"
          "{\"id\":10}\n"
          "{\"id\":11,\"op\":\"ping\"}",  // the last line needs no line feed
      &end);
  EXPECT_EQ(end, LoopEnd::kEndOfInput);
  const std::vector<json> expected = {
      error(nullptr, "bad-json", parser_message),
      error(nullptr, "bad-request", kNoAudio),
      error(nullptr, "bad-request", kNoAudio),
      error(nullptr, "bad-request", kNoAudio),
      error(nullptr, "bad-request", kNoAudio),
      error(nullptr, "bad-request", kNoAudio),
      error(5, "unknown-op", ""),
      error(6, "unknown-op", "transcribe"),
      error(7, "unknown-op", "PING"),
      error(8, "bad-request", kNoAudio),
      error(9, "bad-request", kNoAudio),
      error(10, "bad-request", kNoAudio),
      {{"helper", "qv-whisper"}, {"id", 11}, {"ok", true}, {"version", "0.1.0"}, {"whisper", kBuild}},
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(RequestLoopTest, RawNulInALineIsBadJson) {
  // The NUL is appended as a character because a string literal would end there. What stands
  // before it is a valid request, yet the line is refused as a whole and its id is not recovered.
  const auto lines = serve(std::string("{\"id\":1,\"op\":\"ping\"}") + '\0' + "garbage\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "bad-json");
  EXPECT_EQ(lines[0]["id"], nullptr);
}

TEST_F(RequestLoopTest, TranscriptionRequestsReachTheEngine) {
  const auto lines = serve("{\"id\":1,\"pcm16\":\"AAAA\",\"mode\":\"meeting\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  // The segment's leading space is trimmed.
  EXPECT_EQ(lines[0]["text"], "hi");
  ASSERT_EQ(fake.full_calls.size(), 1u);
  // The meeting mode must reach the engine as a cleared no_context, and the thread count comes
  // from the options.
  EXPECT_FALSE(fake.full_calls[0].params.no_context);
  EXPECT_EQ(fake.full_calls[0].params.n_threads, 4);
}

TEST_F(RequestLoopTest, TokenCounts) {
  // A string in tokenize wins over audio; any other type is ignored, so request 3 is transcribed.
  // The limit counts bytes and includes 8192.
  const auto lines = serve(
      "{\"id\":1,\"tokenize\":\"\"}\n"
      "{\"id\":2,\"tokenize\":\"hello there\",\"pcm16\":\"AAAA\",\"audioPath\":\"/x.wav\"}\n"
      "{\"id\":3,\"tokenize\":5,\"pcm16\":\"AAAA\"}\n"
      "{\"id\":4,\"tokenize\":\"Acme\\u0000Corp\"}\n"
      "{\"id\":5,\"tokenize\":\"" + std::string(8193, 'a') + "\"}\n"
      "{\"id\":6,\"tokenize\":\"" + std::string(8192, 'a') + "\"}\n");
  // The token numbers are the fake's answers and do not follow from the length: 8192 letters also
  // count as 3.
  const std::vector<json> expected = {
      {{"id", 1}, {"maxPromptTokens", 224}, {"tokens", 0}},
      {{"id", 2}, {"maxPromptTokens", 224}, {"tokens", 3}},
      lines.at(2),  // a transcription
      error(4, "bad-request", "tokenize text holds a NUL character"),
      error(5, "bad-request", "tokenize text longer than 8192 bytes"),
      {{"id", 6}, {"maxPromptTokens", 224}, {"tokens", 3}},
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(lines.at(2).contains("text"));
  // The two refused texts are absent: they must be turned away before the engine sees them.
  EXPECT_EQ(fake.tokenized, (std::vector<std::string>{"", "hello there", std::string(8192, 'a')}));
  EXPECT_EQ(fake.full_calls.size(), 1u);
}

TEST_F(RequestLoopTest, ModelSwitches) {
  // A switch happens before the rest of the request is looked at, so request 2 changes the model
  // although it then fails for lack of audio. After a failed load the old model stays in use:
  // request 7 still gets the limit of b.bin.
  const auto lines = serve(
      "{\"id\":1,\"model\":\"/models/a.bin\"}\n"                    // the same path: no switch
      "{\"id\":2,\"model\":\"/models/b.bin\"}\n"                    // switch, then no audio
      "{\"id\":3,\"op\":\"status\"}\n"
      "{\"id\":4,\"model\":\"/missing.bin\",\"pcm16\":\"AAAA\"}\n"  // fails: nothing else served
      "{\"id\":5,\"model\":\"/missing.bin\",\"tokenize\":\"x\"}\n"
      "{\"id\":6,\"model\":\"/models/a\\u0000.bin\",\"tokenize\":\"x\"}\n"
      "{\"id\":7,\"model\":42,\"tokenize\":\"abc\"}\n"              // not a string: ignored
      "{\"id\":8,\"model\":\"/models/a.bin\",\"tokenize\":\"abc\"}\n"
      "{\"id\":9,\"op\":\"status\",\"model\":\"/models/b.bin\"}\n"  // operations read nothing else
      "{\"id\":10,\"model\":\"/models/b.bin\",\"pcm16\":\"AAAA\"}\n");
  // The limit of 32 instead of 224 shows that the answer comes from the new model's context.
  const json status_b = {{"gpu", true}, {"id", 3}, {"maxPromptTokens", 32}, {"model", "/models/b.bin"},
                         {"status", "installed"}, {"threads", 4}};
  const std::vector<json> expected = {
      error(1, "bad-request", kNoAudio),
      error(2, "bad-request", kNoAudio),
      status_b,
      error(4, "model-load-failed", "failed to load model /missing.bin"),
      error(5, "model-load-failed", "failed to load model /missing.bin"),
      error(6, "model-load-failed", std::string("failed to load model /models/a\0.bin", 35)),
      {{"id", 7}, {"maxPromptTokens", 32}, {"tokens", 3}},
      {{"id", 8}, {"maxPromptTokens", 224}, {"tokens", 3}},
      {{"gpu", true}, {"id", 9}, {"maxPromptTokens", 224}, {"model", "/models/a.bin"}, {"status", "installed"}, {"threads", 4}},
      lines.at(9),
  };
  EXPECT_EQ(lines, expected);
  // The NUL path never reached whisper.cpp; each switch loaded first, then freed the old one.
  EXPECT_EQ(fake.loads, (std::vector<std::string>{"/models/b.bin", "/missing.bin", "/missing.bin", "/models/a.bin",
                                                   "/models/b.bin"}));
  // Requests 2, 8 and 10 each free the model they replace, and the last entry comes from the end
  // of the server. Failed loads free nothing, and the missing file is tried again each time.
  EXPECT_EQ(fake.freed_models,
            (std::vector<std::string>{"/models/a.bin", "/models/b.bin", "/models/a.bin", "/models/b.bin"}));
  EXPECT_EQ(fake.tokenized, (std::vector<std::string>{"abc", "abc"}));
  ASSERT_EQ(fake.full_calls.size(), 1u);
  // The transcription must run on the context loaded by the same request, not on the one it
  // replaced.
  EXPECT_EQ(fake.full_calls[0].context, fake.context_of("/models/b.bin"));
  EXPECT_EQ(last_path, "/models/b.bin");
}

TEST_F(RequestLoopTest, EveryLoadUsesTheGpuSwitchForGpuAndFlashAttention) {
  options.gpu = false;
  // The first request has no audio and gets an error, but its switch is what makes the fake record
  // load parameters.
  const auto lines = serve("{\"model\":\"/models/b.bin\"}\n{\"op\":\"status\"}\n");
  EXPECT_EQ(lines.at(1)["gpu"], false);
  ASSERT_EQ(fake.load_params.size(), 1u);
  const whisper_context_params defaults = whisper_context_default_params();
  for (const bool gpu : {true, false}) {
    // The recorded load covers the case without GPU, and load_settings is called directly for the
    // other. Apart from the two switches, the fields checked must keep the library's defaults.
    const whisper_context_params p = gpu ? qv_whisper::load_settings(true) : fake.load_params[0];
    EXPECT_EQ(p.use_gpu, gpu);
    EXPECT_EQ(p.flash_attn, gpu);
    EXPECT_EQ(p.gpu_device, defaults.gpu_device);
    EXPECT_EQ(p.dtw_token_timestamps, defaults.dtw_token_timestamps);
    EXPECT_EQ(p.dtw_aheads_preset, defaults.dtw_aheads_preset);
  }
}

TEST(LineRecords, ReadyAndLoadFailureLines) {
  Options options;
  options.model_path = "/m/ggml-base.en.bin";
  options.threads = 12;
  options.gpu = false;
  // Compared as text, not as JSON, so key order and spacing count as well. Neither line carries an
  // id, since neither answers a request.
  EXPECT_EQ(protocol::line_text(qv_whisper::ready_line(options)),
            "{\"gpu\":false,\"model\":\"/m/ggml-base.en.bin\",\"ready\":true,\"threads\":12,\"whisper\":\"" + kBuild +
                "\"}");
  EXPECT_EQ(protocol::line_text(qv_whisper::load_failed_line("/m/x.bin")),
            "{\"error\":\"failed to load model /m/x.bin\",\"ready\":false}");
}

}  // namespace
