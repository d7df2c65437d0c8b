/*
 * Runs the transcription handler inside the test process against a fake speech library, so no
 * model is needed. A test puts the results the library should give into lib, passes a JSON request
 * to the handler, then checks the reply and what the fake recorded: audio, sample rate, key terms
 * and call counts. The fake works through the pointer named fake, which is set before the handler
 * is built and cleared when the test ends. Further tests cover the joining of key terms and audio
 * read from a file.
 */
#include "qv-sotto/transcription.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/line-protocol.h"
#include "tests/qv-sotto/fake-library.h"
#include "tests/qv-sotto/wav-builder.h"
#include "tests/support/temp-dir.h"

namespace {

using nlohmann::json;
using namespace fakelib;

transcript_line_t line(const char* text, float start, float duration) {
  transcript_line_t l{};
  // Only the pointer is stored, so the text must outlive the line; string literals do. Null is
  // allowed and stands for a line without text.
  l.text = text;
  l.start_time = start;
  l.duration = duration;
  return l;
}

class TranscriptionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &lib;
    // The stream grows log_buf by itself, and buffer and size are up to date only after a flush or
    // close.
    log = open_memstream(&log_buf, &log_size);
    handler = std::make_unique<qv_sotto::TranscriptionHandler>(kHandle, "/models/sotto", fake_api(), log);
  }
  void TearDown() override {
    // Close before free: closing may still write to the buffer, which belongs to the caller
    // afterwards.
    std::fclose(log);
    std::free(log_buf);
    fake = nullptr;
  }
  std::string log_text() {
    std::fflush(log);
    return std::string(log_buf, log_size);
  }
  json request(json extra = json::object()) {
    // The samples become 0.5, -0.5, 0 and 0 when divided by 32768. Fields in extra replace those
    // set here, so a test can swap in bad audio or another model.
    json r = {{"id", "r1"}, {"pcm16", wavtest::base64(wavtest::pcm16_body({16384, -16384, 0, 0}))}};
    r.update(extra);
    return r;
  }
  // The id is passed separately. Asking a non-object for a member would throw, so such requests
  // get a null id.
  json handle(const json& r) { return handler->handle(r, r.is_object() ? r.value("id", json()) : json()); }

  FakeLibrary lib;
  std::FILE* log = nullptr;
  char* log_buf = nullptr;
  std::size_t log_size = 0;
  std::unique_ptr<qv_sotto::TranscriptionHandler> handler;
};

TEST_F(TranscriptionHandlerTest, RepliesWithTextSegmentsSecondsAndMs) {
  // The null line and the line of blanks must vanish from both the segments and the text; the
  // other two are trimmed and joined by one space.
  lib.lines = {line("  hello world ", 1.3f, 0.7f), line(nullptr, 2.0f, 1.0f), line(" \t\r\n", 3.0f, 1.0f),
               line("caf\xC3\xA9 a/b", 4.0f, 0.5f)};
  const json reply = handle(request({{"sampleRate", 8000}}));
  EXPECT_EQ(lib.sample_rate, 8000);
  EXPECT_EQ(lib.flags, 0u);
  EXPECT_EQ(lib.audio, (std::vector<float>{0.5f, -0.5f, 0.0f, 0.0f}));

  ASSERT_EQ(reply.size(), 5u) << reply;
  EXPECT_EQ(reply["id"], "r1");
  EXPECT_TRUE(reply["ms"].is_number_integer());
  EXPECT_GE(reply["ms"].get<int64_t>(), 0);
  EXPECT_EQ(reply["seconds"].get<double>(), 4.0 / 8000.0);
  EXPECT_EQ(reply["text"], "hello world caf\xC3\xA9 a/b");
  ASSERT_EQ(reply["segments"].size(), 2u);
  // Start and duration are added as floats and widened afterwards. 1.3f widens to
  // 1.2999999523162842, while the float sum rounds to exactly 2.0, as the printed line below
  // shows.
  const float t1 = 1.3f + 0.7f;
  EXPECT_EQ(
      reply["segments"][0],
      (json{{"t0", static_cast<double>(1.3f)}, {"t1", static_cast<double>(t1)}, {"text", "hello world"}}));
  EXPECT_EQ(reply["segments"][1]["t0"], 4.0);
  EXPECT_EQ(reply["segments"][1]["t1"], 4.5);

  json copy = reply;
  // The elapsed time is set to a fixed value so that the whole line can be compared as text.
  copy["ms"] = 0;
  EXPECT_EQ(protocol::line_text(copy),
            "{\"id\":\"r1\",\"ms\":0,\"seconds\":0.0005,\"segments\":[{\"t0\":1.2999999523162842,"
            "\"t1\":2.0,\"text\":\"hello world\"},{\"t0\":4.0,\"t1\":4.5,\"text\":\"caf\xC3\xA9 a/b\"}],"
            "\"text\":\"hello world caf\xC3\xA9 a/b\"}");
}

TEST_F(TranscriptionHandlerTest, BlankTranscriptGivesNoSegments) {
  lib.lines = {line("   ", 0.0f, 1.0f), line(nullptr, 1.0f, 1.0f), line("", 2.0f, 1.0f)};
  const json reply = handle(request());
  EXPECT_EQ(reply["segments"], json::array());
  EXPECT_EQ(reply["text"], "");
  lib.lines.clear();
  EXPECT_EQ(handle(request())["segments"], json::array());
}

TEST_F(TranscriptionHandlerTest, FailedTranscriptionAnswersWithTheErrorText) {
  lib.transcribe_result = -1;
  EXPECT_EQ(handle(request()), protocol::error_reply("r1", "transcription-failed", "Unknown error"));
  lib.transcribe_result = -2;
  EXPECT_EQ(handle(request()), protocol::error_reply("r1", "transcription-failed", "Invalid handle"));
  lib.transcribe_result = 0;
  // A success code without a transcript must be answered as a failure too.
  lib.hand_out_transcript = false;
  EXPECT_EQ(handle(request())["error"], "transcription-failed");
}

TEST_F(TranscriptionHandlerTest, ModelCheckComesFirst) {
  const json wrong = protocol::error_reply("r1", "model-load-failed",
                                           "qv-sotto runs one model folder; restart it for another");
  // The audio is invalid as well, so getting the model error proves which check runs first.
  EXPECT_EQ(handle(request({{"model", "/models/other"}, {"pcm16", "!"}})), wrong);
  // Folders are compared as text: a trailing slash already makes it another model. A model that is
  // not a string is ignored, as the number below shows.
  EXPECT_EQ(handle(request({{"model", "/models/sotto/"}})), wrong);
  EXPECT_EQ(lib.transcribe_calls, 0);
  EXPECT_FALSE(handle(request({{"model", "/models/sotto"}})).contains("error"));
  EXPECT_FALSE(handle(request({{"model", 5}})).contains("error"));
  EXPECT_EQ(lib.transcribe_calls, 2);
}

TEST_F(TranscriptionHandlerTest, AudioErrorsLeaveKeyTermsAlone) {
  // Audio is decoded before key terms are handed on, so a refused request leaves the terms in
  // force untouched.
  EXPECT_EQ(handle(request({{"pcm16", "%%"}, {"keyterms", {"alpha"}}})),
            protocol::error_reply("r1", "bad-request", "pcm16 is not base64"));
  EXPECT_EQ(handle(json::array({1, 2})),
            protocol::error_reply(nullptr, "bad-request", "request needs audioPath or pcm16"));
  EXPECT_TRUE(lib.keyterm_calls.empty());
  EXPECT_EQ(lib.transcribe_calls, 0);
}

TEST_F(TranscriptionHandlerTest, KeyTermsPastTheirBoundsAreRefused) {
  const std::string longest(qv_sotto::kMaxKeytermBytes, 'k');
  const json too_long_term =
      protocol::error_reply("r1", "bad-request", "a keyterm exceeds 1024 bytes");
  const json too_long_list =
      protocol::error_reply("r1", "bad-request", "keyterms exceed 65536 bytes in total");
  struct Case {
    json extra;
    json reply;  // null: transcribed
  };
  std::vector<std::string> many(64, longest);  // 64 x 1025 bytes joined
  // 63 terms of 1024 bytes with 62 commas make 64574 bytes and fit within 65536; a 64th term
  // brings the list to 65599.
  std::vector<std::string> fitting(63, longest);
  // The last case breaks both limits with a single term, and the reply about the total wins.
  const std::vector<Case> cases = {
      {{{"keyterms", {longest}}}, nullptr},
      {{{"keyterms", {"  " + longest + ",\t"}}}, nullptr},  // measured after cleaning
      {{{"keyterms", {"a", longest + "k"}}}, too_long_term},
      {{{"prompt", "a," + longest + "k,b"}}, too_long_term},
      {{{"keyterms", fitting}}, nullptr},
      {{{"keyterms", many}}, too_long_list},
      {{{"keyterms", {std::string(1000000, 'h')}}}, too_long_list},
  };
  int transcribed = 0;
  for (const auto& c : cases) {
    const json reply = handle(request(c.extra));
    if (c.reply.is_null()) {
      EXPECT_FALSE(reply.contains("error")) << reply.dump().substr(0, 200);
      ++transcribed;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
  EXPECT_EQ(lib.transcribe_calls, transcribed);
  // Refused lists are never handed on; the accepted ones are.
  for (const auto& call : lib.keyterm_calls) EXPECT_LE(call.size(), qv_sotto::kMaxKeytermsBytes);
  EXPECT_EQ(lib.keyterm_calls.size(), 2u);  // the first two join to the same text
}

TEST_F(TranscriptionHandlerTest, KeyTermsAreSetOnlyWhenTheyChange) {
  handle(request({{"keyterms", {"Sotto", "qv"}}}));
  handle(request({{"keyterms", {" Sotto ", "q,v"}}}));  // same joined text
  handle(request({{"prompt", "Sotto,qv"}}));
  handle(request());  // none: cleared
  handle(request());
  handle(request({{"prompt", "new"}}));
  // Six requests lead to three calls, because the joined text is compared with the last one set.
  // Clearing is a call with an empty string, made once and not repeated by the next request
  // without terms.
  EXPECT_EQ(lib.keyterm_calls, (std::vector<std::string>{"Sotto,qv", "", "new"}));
  EXPECT_EQ(handler->last_keyterms(), "new");
  EXPECT_EQ(lib.transcribe_calls, 6);
}

TEST_F(TranscriptionHandlerTest, FailedKeyTermUpdateIsLoggedAndRetried) {
  lib.keyterm_result = -1;
  const json reply = handle(request({{"keyterms", {"alpha"}}}));
  EXPECT_FALSE(reply.contains("error")) << reply;
  EXPECT_EQ(log_text(), "qv-sotto: key terms not set: Unknown error\n");
  // A failed update is not remembered, so the same terms are tried again on the next request. Once
  // that succeeds, the third request makes no further call, which leaves two.
  EXPECT_EQ(handler->last_keyterms(), "");
  lib.keyterm_result = 0;
  handle(request({{"keyterms", {"alpha"}}}));
  handle(request({{"keyterms", {"alpha"}}}));
  EXPECT_EQ(lib.keyterm_calls, (std::vector<std::string>{"alpha", "alpha"}));
}

TEST(JoinedKeyterms, CleansAndJoinsTerms) {
  // Commas within array terms are deleted, but in a prompt they separate terms. Blanks are trimmed
  // at the ends and kept inside, as in "x y". The prompt is used only when "keyterms" is not an
  // array.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), ""},
      {json::array({"a"}), ""},
      {{{"keyterms", {"a,b", "  spaced  ", 5, "", "\tt\r\n", nullptr, "x y"}}}, "ab,spaced,t,x y"},
      {{{"keyterms", json::array()}, {"prompt", "ignored"}}, ""},  // an array wins, even empty
      {{{"keyterms", "not an array"}, {"prompt", " a ,, b,"}}, "a,b"},
      {{{"prompt", ",,, ,"}}, ""},
      {{{"prompt", 7}}, ""},
      {{{"keyterms", {"caf\xC3\xA9"}}}, "caf\xC3\xA9"},
  };
  for (const auto& [request, want] : cases) {
    EXPECT_EQ(qv_sotto::joined_keyterms(request), want) << request.dump();
  }
}

TEST(TranscriptionHandlerFiles, ReadsTheFileNamedInTheRequest) {
  FakeLibrary lib;
  fake = &lib;
  qvtest::TempDir dir;
  const std::string path = dir.write("x.wav", wavtest::pcm16_wav({16384, 0, 0}, 22050, 1));
  qv_sotto::TranscriptionHandler handler(kHandle, "/m", fake_api());
  // For a file, rate and channels come from its header, so the unusable values in the request must
  // cause no error.
  const json reply = handler.handle({{"audioPath", path}, {"sampleRate", "ignored"}, {"channels", 9}}, 1);
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["seconds"].get<double>(), 3.0 / 22050.0);
  EXPECT_EQ(lib.sample_rate, 22050);
  // lib is a local of this test, so the pointer must not outlast it.
  fake = nullptr;
}

}  // namespace
