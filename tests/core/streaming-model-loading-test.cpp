// Streaming model: "streaming_config.json" scanning, folder and memory
// loading, the split frontend weights and the decoder replacement.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/sotto-streaming-model.h"
#include "tests/core/streaming-test-support.h"
#include "tests/support/temp-dir.h"

using namespace streaming_test;

namespace {

// Checks how a SottoStreamingModel gets from configuration text and model files to a state that
// can encode and decode. The config tests pass text to load_config_from_string() or a path to
// load_config() and read the parsed fields back. The load tests assemble a folder or memory
// buffers, load them and look at result codes, sessions and log text; capture_stderr() wraps the
// expected failures so that one run yields both the result and the message. Where two frontends
// must agree, each model feeds the same audio into its own SottoStreamingState, reset from that
// model's config first. The last tests swap the decoder of a loaded model and decode a step with
// it.
const char* const kValidBase = "\"decoder_dim\": 5, \"depth\": 6, \"vocab_size\": 10";

// Hands out a model with nothing loaded. The tables take a new one per row, so a value scanned for
// one row cannot make the next row pass.
std::unique_ptr<SottoStreamingModel> fresh_model() {
  return std::make_unique<SottoStreamingModel>(false, std::vector<std::string>{}, std::string());
}

// One row of the scan table. The function picks the single field to compare, which lets one table
// cover different members, and the value is compared for refused texts too.
struct ConfigCase {
  const char* name;
  std::string text;
  int32_t result;
  std::function<int32_t(const SottoStreamingConfig&)> field;
  int32_t value;
};

// Puts the three required keys in front, so the result of a row depends on the extra text alone.
// The extra text follows a comma and must not be empty: "c1": 1 becomes {"decoder_dim": 5,
// "depth": 6, "vocab_size": 10, "c1": 1}.
std::string with_base(const std::string& extra) { return std::string("{") + kValidBase + ", " + extra + "}"; }

}  // namespace

// Pins that a key is found by searching for its quoted name with the colon directly behind it, not
// by parsing JSON. Hence the first occurrence counts wherever it stands, even nested or inside a
// string, and blanks and tabs after the colon are skipped while a line break ends the search for a
// number.
TEST(StreamingConfig, ScansKeysAsPlainText) {
  // Two rows need arithmetic. Depth 4294967302 is 2^32 + 6, so cutting it to 32 bits would give a
  // plausible 6; clamping to INT32_MAX makes it refusable. With nheads 1024 and head_dim 65536 the
  // target is the product, 67108864 values per position, since 1024 heads alone lie inside the
  // permitted 0 to 65536.
  const std::vector<ConfigCase> cases = {
      {"value on the next line reads 0", "{\"decoder_dim\": 5, \"vocab_size\": 10, \"depth\":\n 6}", 1,
       [](const SottoStreamingConfig& c) { return c.depth; }, 0},
      {"space before the colon is not found", "{\"decoder_dim\": 5, \"vocab_size\": 10, \"depth\" : 6}", 1,
       [](const SottoStreamingConfig& c) { return c.depth; }, 0},
      {"tab after the colon is skipped", "{\"decoder_dim\": 5, \"vocab_size\": 10, \"depth\":\t6}", 0,
       [](const SottoStreamingConfig& c) { return c.depth; }, 6},
      {"max_seq_len absent gives 448", with_base("\"c1\": 1"), 0,
       [](const SottoStreamingConfig& c) { return c.max_seq_len; }, 448},
      {"max_seq_len 0 gives 448", with_base("\"max_seq_len\": 0"), 0,
       [](const SottoStreamingConfig& c) { return c.max_seq_len; }, 448},
      {"negative max_seq_len gives 448", with_base("\"max_seq_len\": -5"), 0,
       [](const SottoStreamingConfig& c) { return c.max_seq_len; }, 448},
      {"positive max_seq_len is kept", with_base("\"max_seq_len\": 12"), 0,
       [](const SottoStreamingConfig& c) { return c.max_seq_len; }, 12},
      {"a fraction reads as its integer part", with_base("\"encoder_dim\": 12.5"), 0,
       [](const SottoStreamingConfig& c) { return c.encoder_dim; }, 12},
      {"a quoted value reads 0", with_base("\"encoder_dim\": \"7\""), 0,
       [](const SottoStreamingConfig& c) { return c.encoder_dim; }, 0},
      {"an earlier nested occurrence wins", with_base("\"meta\": {\"encoder_dim\": 3}, \"encoder_dim\": 9"),
       0, [](const SottoStreamingConfig& c) { return c.encoder_dim; }, 3},
      {"an occurrence inside a string value wins", with_base("\"note\": \"x \"c1\":4\", \"c1\": 9"), 0,
       [](const SottoStreamingConfig& c) { return c.c1; }, 4},
      {"a minus sign negates", with_base("\"bos_id\": -3"), 0,
       [](const SottoStreamingConfig& c) { return c.bos_id; }, -3},
      {"depth 0 is invalid", "{\"encoder_dim\": 4, \"decoder_dim\": 5, \"depth\": 0, \"vocab_size\": 10}", 1,
       [](const SottoStreamingConfig& c) { return c.decoder_dim; }, 5},
      {"missing decoder_dim is invalid", "{\"depth\": 6, \"vocab_size\": 10}", 1,
       [](const SottoStreamingConfig& c) { return c.depth; }, 6},
      {"missing vocab_size is invalid", "{\"depth\": 6, \"decoder_dim\": 10}", 1,
       [](const SottoStreamingConfig& c) { return c.vocab_size; }, 0},
      {"other missing keys read 0", std::string("{") + kValidBase + "}", 0,
       [](const SottoStreamingConfig& c) { return c.encoder_dim + c.nheads + c.c1 + c.total_lookahead; }, 0},
      // Values beyond 32 bits clamp instead of overflowing.
      {"huge unused value clamps high", with_base("\"frame_len\": 99999999999999999999999"), 0,
       [](const SottoStreamingConfig& c) { return c.frame_len; }, INT32_MAX},
      {"huge negative unused value clamps low", with_base("\"c2\": -99999999999999999999999"), 0,
       [](const SottoStreamingConfig& c) { return c.c2; }, INT32_MIN},
      {"huge vocab_size is refused",
       "{\"decoder_dim\": 5, \"depth\": 6, \"vocab_size\": 99999999999999999999}", 1,
       [](const SottoStreamingConfig& c) { return c.vocab_size; }, INT32_MAX},
      {"wrapping depth is refused", "{\"decoder_dim\": 5, \"vocab_size\": 10, \"depth\": 4294967302}", 1,
       [](const SottoStreamingConfig& c) { return c.depth; }, INT32_MAX},
      // Every dimension that sizes a buffer must be usable.
      {"negative nheads is refused", with_base("\"nheads\": -1"), 1,
       [](const SottoStreamingConfig& c) { return c.nheads; }, -1},
      {"negative d_model_frontend is refused", with_base("\"d_model_frontend\": -2"), 1,
       [](const SottoStreamingConfig& c) { return c.d_model_frontend; }, -2},
      {"oversized head_dim is refused", with_base("\"head_dim\": 2000000000"), 1,
       [](const SottoStreamingConfig& c) { return c.head_dim; }, 2000000000},
      {"oversized cache per position is refused", with_base("\"nheads\": 1024, \"head_dim\": 65536"), 1,
       [](const SottoStreamingConfig& c) { return c.nheads; }, 1024},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = fresh_model();
    std::string log = capture_stderr([&] { EXPECT_EQ(model->load_config_from_string(c.text), c.result); });
    // Compared on refusal as well: a refused text still leaves its scanned values in the config,
    // so the depth 0 row finds decoder_dim 5. Callers must go by the result, not by the fields.
    EXPECT_EQ(c.field(model->config), c.value);
    // Checks both directions: a refused text must log the parse failure, and an accepted one must
    // not.
    EXPECT_EQ(log.find("Failed to parse streaming config JSON\n") != std::string::npos, c.result != 0) << log;
  }
}

// A bad dimension logs two lines, one naming the key, its value and the permitted range, and the
// general parse failure. Both carry the name of the operation that was called.
TEST(StreamingConfig, UnusableDimensionsAreLoggedByTheParser) {
  auto model = fresh_model();
  std::string log =
      capture_stderr([&] { EXPECT_EQ(model->load_config_from_string(with_base("\"nheads\": -1")), 1); });
  // The value -1 lies just below the lower bound; the message states the bounds, so changing the
  // limit for nheads means changing this text.
  EXPECT_NE(log.find("load_config_from_string(): Streaming config value nheads = -1 is outside 0 to 65536\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("load_config_from_string(): Failed to parse streaming config JSON\n"), std::string::npos)
      << log;
}

// Compares against the values recorded beside the generated models, so a key stored in the wrong
// field shows up wherever the two values differ.
TEST(StreamingConfig, ReadsEveryFieldOfTheGeneratedFile) {
  auto model = fresh_model();
  // Stops here on failure, because the comparisons below would otherwise report a mismatch per
  // field and hide the cause.
  ASSERT_EQ(model->load_config(model_file("streaming_config.json")), 0);
  const auto& c = expectations()["config"];
  EXPECT_EQ(model->config.encoder_dim, c["encoder_dim"].get<int32_t>());
  EXPECT_EQ(model->config.decoder_dim, c["decoder_dim"].get<int32_t>());
  EXPECT_EQ(model->config.depth, c["depth"].get<int32_t>());
  EXPECT_EQ(model->config.nheads, c["nheads"].get<int32_t>());
  EXPECT_EQ(model->config.head_dim, c["head_dim"].get<int32_t>());
  EXPECT_EQ(model->config.vocab_size, c["vocab_size"].get<int32_t>());
  EXPECT_EQ(model->config.bos_id, c["bos_id"].get<int32_t>());
  EXPECT_EQ(model->config.eos_id, c["eos_id"].get<int32_t>());
  EXPECT_EQ(model->config.frame_len, c["frame_len"].get<int32_t>());
  EXPECT_EQ(model->config.total_lookahead, c["total_lookahead"].get<int32_t>());
  EXPECT_EQ(model->config.d_model_frontend, c["d_model_frontend"].get<int32_t>());
  EXPECT_EQ(model->config.c1, c["c1"].get<int32_t>());
  EXPECT_EQ(model->config.c2, c["c2"].get<int32_t>());
  EXPECT_EQ(model->config.max_seq_len, c["max_seq_len"].get<int32_t>());
}

// An empty file counts as unreadable, just like an absent one, and never reaches the parser.
TEST(StreamingConfig, MissingOrEmptyFileIsAReadFailure) {
  qvtest::TempDir dir;
  const std::string empty = dir.write("empty.json", "");
  for (const std::string& path : {dir.file("absent.json"), empty}) {
    auto model = fresh_model();
    // load_config() itself returns 1, whereas load() answers -1 for a folder without its config,
    // as FailuresAreLoggedResults expects.
    std::string log = capture_stderr([&] { EXPECT_EQ(model->load_config(path), 1); });
    EXPECT_NE(log.find("Failed to read config file: " + path + "\n"), std::string::npos) << log;
    // Without this check an empty file that was read and then refused for its missing keys could
    // not be told from a read failure.
    EXPECT_EQ(log.find("Failed to parse"), std::string::npos) << log;
  }
}

TEST(StreamingLoad, SplitFolderLoadsWeightsAndAllSessions) {
  auto model = load_model();
  // A failed load has to end the test here, since the lines below dereference the pointer.
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->frontend_session && model->encoder_session && model->adapter_session &&
              model->cross_kv_session && model->decoder_kv_session && model->tokenizer);
  // Must be an ASSERT: the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(model->frontend_split_weights.size(), 2u);
  EXPECT_EQ(model->frontend_split_weights[0].name, "fe.scale");
  EXPECT_EQ(model->frontend_split_weights[0].shape, (std::vector<int64_t>{1}));
  EXPECT_EQ(model->frontend_split_weights[0].data, (std::vector<float>{1.0f}));
  EXPECT_EQ(model->frontend_split_weights[1].name, "fe.offset");
  EXPECT_EQ(model->frontend_split_weights[1].shape, (std::vector<int64_t>{2, 2}));
  // The shape 2 by 2 calls for four values, each 0.25.
  EXPECT_EQ(model->frontend_split_weights[1].data, (std::vector<float>(4, 0.25f)));
  // Every .ort session reads its mapped file in place.
  EXPECT_NE(model->encoder_mapping.address, nullptr);
  EXPECT_GT(model->decoder_kv_mapping.length, 0u);
}

// The split frontend is used only when its model and its weights are both regular files. Otherwise
// the load falls back to frontend.ort, and without that file it fails with -1.
TEST(StreamingLoad, FrontendChoiceFollowsTheSplitPair) {
  struct Case {
    const char* name;
    std::vector<std::string> omit;
    bool weights_folder;  // a folder named frontend.weights.ort
    int32_t result;
    bool split;
  };
  const std::vector<Case> cases = {
      {"both split files and frontend.ort: split wins", {}, false, 0, true},
      {"only frontend.ort", {"frontend.model.ort", "frontend.weights.ort"}, false, 0, false},
      {"model without weights loads frontend.ort", {"frontend.weights.ort"}, false, 0, false},
      {"a folder named like the weights is not a file", {"frontend.weights.ort"}, true, 0, false},
      {"model without weights and without frontend.ort",
       {"frontend.weights.ort", "frontend.ort"},
       false,
       -1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    assemble_folder(dir, {}, c.omit);
    // The row must also omit the real weights, because one name cannot be a file and a folder at
    // once.
    if (c.weights_folder) std::filesystem::create_directory(dir.file("frontend.weights.ort"));
    auto model = fresh_model();
    capture_stderr(
        [&] { EXPECT_EQ(model->load(dir.path().c_str(), dir.file("tokenizer.bin"), 3), c.result); });
    // The split flag has no meaning after a failed load, so the failing row leaves it unchecked.
    if (c.result == 0) {
      EXPECT_EQ(model->has_split_frontend(), c.split);
    }
  }
}

// Guards the two frontends against drifting apart: the same audio must give identical features
// whether the weights are separate or built in.
TEST(StreamingLoad, SplitAndSingleFrontendsGiveTheSameFeatures) {
  auto split = load_model();
  auto single = load_model(model_dir() + "/single");
  ASSERT_TRUE(split && single);
  // If the second folder also loaded as split, the comparison would pass without proving anything.
  ASSERT_FALSE(single->has_split_frontend());
  std::vector<float> audio(3000);
  // A ramp from 0 to 0.199 that restarts every 200 samples, so the input varies and misplaced
  // samples can change the features.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.001f * static_cast<float>(i % 200);
  SottoStreamingState a, b;
  // Each state is reset from the config of the model that will use it, so this has to come after
  // loading and before the first feed.
  a.reset(split->config);
  b.reset(single->config);
  feed(*split, a, audio, 700);
  feed(*single, b, audio, 700);
  // Fits one feature per 80 samples: 37 * 80 = 2960 of the 3000 samples, with 40 too few for
  // another. The 1280 samples of the memory test give 16 by the same count.
  EXPECT_EQ(a.total_features, 37);
  // Exact equality without a tolerance: both routes are expected to compute the same numbers, not
  // merely similar ones.
  EXPECT_EQ(a.features, b.features);
  EXPECT_EQ(a.sample_buffer, b.sample_buffer);
}

// Each row spoils one part of an otherwise complete folder, so the logged message can be traced to
// that part.
TEST(StreamingLoad, FailuresAreLoggedResults) {
  struct Case {
    const char* name;
    // Pairs of a file name in the folder and the path of the file to put there instead.
    std::vector<std::pair<std::string, std::string>> replace;
    std::vector<std::string> omit;
    std::string config;  // written over streaming_config.json when not empty
    int32_t result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing config", {}, {"streaming_config.json"}, "", -1, "Failed to read config file: "},
      {"invalid config",
       {},
       {},
       "{\"depth\": 0, \"decoder_dim\": 5, \"vocab_size\": 9}",
       -1,
       "Failed to parse streaming config JSON"},
      {"absurd config dimension",
       {},
       {},
       "{\"depth\": 6, \"decoder_dim\": 5, \"vocab_size\": 9, \"c1\": -7}",
       -1,
       "c1 = -7"},
      {"missing encoder", {}, {"encoder.ort"}, "", -1, "Error: -1"},
      {"missing decoder", {}, {"decoder_kv.ort"}, "", -1, "Error: -1"},
      {"int64 weights",
       {{"frontend.weights.ort", variant_file("frontend_weights_int64.ort")}},
       {},
       "",
       -1,
       "frontend split weight fe.index is not float32\n"},
      {"a model that is not a model",
       {{"adapter.ort", model_file("streaming_config.json")}},
       {},
       "",
       -1,
       "ORT Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    assemble_folder(dir, c.replace, c.omit);
    if (!c.config.empty()) {
      // Removed first so that the write creates a new file. If the assembled entry were a link,
      // writing through it would change the model file other tests use.
      std::filesystem::remove(dir.file("streaming_config.json"));
      dir.write("streaming_config.json", c.config);
    }
    auto model = fresh_model();
    std::string log = capture_stderr(
        [&] { EXPECT_EQ(model->load(dir.path().c_str(), dir.file("tokenizer.bin"), 2), c.result); });
    // Matched as a fragment, since the full line may contain the path of the temporary folder.
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  auto model = fresh_model();
  // A null directory is answered with 1, unlike the -1 of the rows above, so callers should test
  // for nonzero rather than for one value.
  std::string log = capture_stderr([&] { EXPECT_EQ(model->load(nullptr, "tokenizer.bin", 2), 1); });
  EXPECT_NE(log.find("Model directory is null\n"), std::string::npos) << log;
}

// The tokenizer is the exception to the logged results: a missing file surfaces as
// std::runtime_error, which a caller of load() has to catch. The model folder is complete here, so
// only the tokenizer path can be the cause.
TEST(StreamingLoad, MissingTokenizerThrows) {
  auto model = fresh_model();
  EXPECT_THROW(model->load(model_dir().c_str(), model_dir() + "/no-tokenizer.bin", 2), std::runtime_error);
}

// Keeps the bytes of the model files in the fixture. The models are locals of the test bodies and
// are destroyed before it, so the buffers outlive the sessions made from them.
class StreamingMemoryLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"frontend.model.ort", "frontend.weights.ort", "frontend.ort", "encoder.ort", "adapter.ort",
          "cross_kv.ort", "decoder_kv.ort", "tokenizer.bin", "streaming_config.json"}) {
      // Stored under the plain file name, the key that load() and the tests use to pick a buffer.
      files[name] = qvtest::read_file(model_file(name));
    }
  }
  // Loads a model from the stored buffers and lets the caller vary only the frontend and its
  // weights. The config is parsed first because load_from_memory() takes it as an argument.
  int32_t load(SottoStreamingModel& model, const std::string& frontend, const void* weights,
               size_t weights_size) {
    EXPECT_EQ(model.load_config_from_string(files["streaming_config.json"]), 0);
    // A copy, so that the argument does not alias the config member of the model being loaded.
    const SottoStreamingConfig config = model.config;
    // The name must be one read in SetUp(): operator[] would add an empty buffer for an unknown
    // name, and the load would then fail for a misleading reason.
    const std::string& f = files[frontend];
    return model.load_from_memory(
        f.data(), f.size(), files["encoder.ort"].data(), files["encoder.ort"].size(),
        files["adapter.ort"].data(), files["adapter.ort"].size(), files["cross_kv.ort"].data(),
        files["cross_kv.ort"].size(), files["decoder_kv.ort"].data(), files["decoder_kv.ort"].size(),
        files["tokenizer.bin"].data(), files["tokenizer.bin"].size(), config, 4, weights, weights_size);
  }
  std::map<std::string, std::string> files;
};

TEST_F(StreamingMemoryLoad, SplitAndSingleFrontends) {
  auto split = fresh_model();
  const std::string& weights = files["frontend.weights.ort"];
  ASSERT_EQ(load(*split, "frontend.model.ort", weights.data(), weights.size()), 0);
  EXPECT_EQ(split->frontend_split_weights.size(), 2u);
  // Nothing is mapped when the frontend comes from memory, in contrast to the folder load.
  EXPECT_EQ(split->frontend_mapping.address, nullptr);

  // A weights pointer with a zero length means a frontend in one file.
  auto single = fresh_model();
  ASSERT_EQ(load(*single, "frontend.ort", weights.data(), 0), 0);
  EXPECT_FALSE(single->has_split_frontend());

  SottoStreamingState a, b;
  a.reset(split->config);
  b.reset(single->config);
  const auto audio = constant_audio(1280, 0.2f);
  feed(*split, a, audio);
  feed(*single, b, audio);
  EXPECT_EQ(a.total_features, 16);
  EXPECT_EQ(a.features, b.features);
  // Ids 1 and 2 produce no text, which is why they can frame the byte tokens in
  // TextConversionUsesBytePairsAndTheSpaceMarker without showing up.
  EXPECT_EQ(split->tokens_to_text({1, 2}), "");
  EXPECT_FALSE(split->text_to_tokens("ask not").empty());
}

TEST_F(StreamingMemoryLoad, FailuresReturnMinusOne) {
  auto model = fresh_model();
  std::string log = capture_stderr([&] {
    const std::string& bad = files["streaming_config.json"];
    // The config text stands in for the weights, so the models are good and only the weights
    // cannot be read.
    EXPECT_EQ(load(*model, "frontend.model.ort", bad.data(), bad.size()), -1);
  });
  EXPECT_NE(log.find("Error: -1"), std::string::npos) << log;

  // A configuration with an unusable dimension is refused before any session opens.
  auto refused = fresh_model();
  // Filled in by hand to bypass the parser: load_from_memory() has to check the dimensions itself.
  SottoStreamingConfig config;
  config.depth = 2;
  config.decoder_dim = 4;
  config.vocab_size = 10;
  // The only unusable value; depth, decoder_dim and vocab_size are positive so that the refusal
  // can be pinned on c1.
  config.c1 = -3;
  const std::string& f = files["frontend.ort"];
  log = capture_stderr([&] {
    // The same frontend bytes serve for all five models, which is enough because the config must
    // be refused before any of them is opened.
    EXPECT_EQ(refused->load_from_memory(f.data(), f.size(), f.data(), f.size(), f.data(), f.size(), f.data(),
                                        f.size(), f.data(), f.size(), files["tokenizer.bin"].data(),
                                        files["tokenizer.bin"].size(), config, 2),
              -1);
  });
  EXPECT_EQ(refused->frontend_session, nullptr);
  // The refusal names the operation that refused.
  EXPECT_NE(log.find("load_from_memory(): Streaming config value c1 = -3"), std::string::npos) << log;
  EXPECT_EQ(log.find("load_config_from_string()"), std::string::npos) << log;
}

// Before a tokenizer is loaded both conversions give an empty result instead of failing, so an
// empty result alone does not tell a caller that the text was empty.
TEST(StreamingLoad, TextConversionWithoutTokenizerIsEmpty) {
  auto model = fresh_model();
  EXPECT_EQ(model->tokens_to_text({5, 6}), "");
  EXPECT_TRUE(model->text_to_tokens("hello").empty());
}

TEST(StreamingLoad, TextConversionUsesBytePairsAndTheSpaceMarker) {
  auto model = load_model();
  ASSERT_TRUE(model);
  const std::vector<int32_t> ids = script_ids("speech");
  // Widened by copying, since tokens_to_text() takes 64-bit ids while text_to_tokens() returns
  // 32-bit ones.
  EXPECT_EQ(model->tokens_to_text(std::vector<int64_t>(ids.begin(), ids.end())), script_text("speech"));
  // U+2581 stands for the space in front of a word, so each word with its space becomes one token
  // and no separate space token appears.
  EXPECT_EQ(model->text_to_tokens(" fellow Americans"),
            (std::vector<int32_t>{token_id("\u2581fellow"), token_id("\u2581Americans")}));
  // Outside the merges the byte-fallback block covers every byte.
  EXPECT_EQ(model->tokens_to_text({1, 5 + 'z', 5 + 'q', 2}), "zq");
}

// A replacement that fails must leave the old decoder usable, not just present, so a real decoding
// step follows the pointer check.
TEST(StreamingLoad, FailedDecoderReplacementKeepsTheDecoder) {
  auto model = load_model();
  ASSERT_TRUE(model);
  OrtSession* before = model->decoder_kv_session;
  std::string log =
      capture_stderr([&] { EXPECT_EQ(model->replace_decoder_kv_from_path(model_file("absent.ort")), -1); });
  EXPECT_NE(log.find("Error: -1"), std::string::npos) << log;
  EXPECT_NE(log.find("Keeping the current decoder"), std::string::npos) << log;
  EXPECT_EQ(model->decoder_kv_session, before);

  SottoStreamingState state;
  encode_audio(*model, state, 50, kSpeechLevel);
  // decode_step() gets only a bare pointer and writes one score per vocabulary entry, so the
  // buffer must hold vocab_size floats.
  std::vector<float> logits(model->config.vocab_size);
  ASSERT_EQ(model->decode_step(&state, model->config.bos_id, logits.data()), 0);
  // The highest score must fall on the first scripted token, which shows that the kept decoder
  // still computes the right answer.
  EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), script_ids("speech")[0]);

  // A good replacement takes over and its attention maps appear.
  ASSERT_EQ(model->replace_decoder_kv_from_path(model_file("decoder_kv_with_attention.ort")), 0);
  // Only non-null is checked, because a new session may happen to reuse the old address; the
  // attention count below is the real proof of the swap.
  EXPECT_NE(model->decoder_kv_session, nullptr);
  // Goes on with the same state, so the swap must not invalidate what the old decoder left in it.
  ASSERT_EQ(model->decode_step(&state, script_ids("speech")[0], logits.data()), 0);
  // One attention map per decoder layer, hence the comparison with depth.
  EXPECT_EQ(model->cross_attention_count, model->config.depth);
}

TEST(StreamingLoad, DecoderReplacementFromMemory) {
  auto model = load_model();
  ASSERT_TRUE(model);
  const std::string bytes = qvtest::read_file(model_file("decoder_kv_with_attention.ort"));
  const std::string junk = "not a model";
  // The bytes are refused when the session is created, and the decoder from load_model() has to
  // survive that.
  capture_stderr([&] { EXPECT_EQ(model->replace_decoder_kv_from_memory(junk.data(), junk.size()), -1); });
  EXPECT_NE(model->decoder_kv_session, nullptr);
  ASSERT_EQ(model->replace_decoder_kv_from_memory(bytes.data(), bytes.size()), 0);
  // The decoder loaded from the folder was mapped from its file; after a swap to memory that
  // mapping must be gone, or it would describe a decoder no longer in use.
  EXPECT_EQ(model->decoder_kv_mapping.address, nullptr);
  SottoStreamingState state;
  encode_audio(*model, state, 20, kSpeechLevel);
  std::vector<float> logits(model->config.vocab_size);
  ASSERT_EQ(model->decode_step(&state, model->config.bos_id, logits.data()), 0);
  EXPECT_EQ(model->cross_attention_count, model->config.depth);
}
