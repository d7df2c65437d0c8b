// Streaming model folders that would load but could never transcribe are
// refused by the load, with the reason in the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sotto-streaming-model.h"
#include "tests/core/bin-tokenizer/tokenizer-test-util.h"
#include "tests/core/streaming-test-support.h"
#include "tests/support/temp-dir.h"

using namespace streaming_test;

namespace {

// The working folder with some files replaced by other bytes or other files.
struct Folder {
  qvtest::TempDir dir;
  std::vector<std::pair<std::string, std::string>> replace;  // name -> source path
};

// The configuration with `key`'s value text replaced (an empty value text drops the key).
std::string config_with(const std::string& key, const std::string& value) {
  const nlohmann::json base = expectations()["config"];
  std::string text = "{";
  for (const auto& item : base.items()) {
    std::string v = item.value().dump();
    if (item.key() == key) {
      // Skips the entry before its separator is written, so a dropped key leaves no stray comma.
      if (value.empty()) continue;
      v = value;
    }
    // Text longer than the opening brace means an entry is already there, so a comma is due.
    if (text.size() > 1) text += ", ";
    text += "\"" + item.key() + "\": " + v;
  }
  return text + "}";
}

// One broken folder and the text its refusal has to log. Files named in neither list stay as in
// the working folder.
struct LoadCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> bytes;  // file -> contents written into the folder
  std::vector<std::pair<std::string, std::string>> files;  // file -> model file of the main folder
  std::string reason;                                      // expected in the log
};

// Assembles the folder for one case, loads it with a new model and returns the load's result, with
// what it printed to stderr in `log`.
int32_t load_folder(const LoadCase& c, std::string& log) {
  qvtest::TempDir dir;
  std::vector<std::pair<std::string, std::string>> replace;
  for (const auto& f : c.files) replace.emplace_back(f.first, model_file(f.second));
  // Replacement contents are first written to a directory of their own, because assemble_folder
  // takes source paths, not bytes. The prefix keeps these sources apart from the names used in the
  // model folder.
  for (const auto& b : c.bytes) replace.emplace_back(b.first, dir.write("source-" + b.first, b.second));
  qvtest::TempDir folder;
  assemble_folder(folder, replace, {});
  SottoStreamingModel model(false, std::vector<std::string>{}, std::string());
  int32_t result = 0;
  // The tokenizer path points into the assembled folder, so a case that replaces tokenizer.bin is
  // really loaded with its replacement.
  log = capture_stderr([&] { result = model.load(folder.path().c_str(), folder.file("tokenizer.bin"), 2); });
  return result;
}

// The bytes can be appended to an existing tokenizer.bin to add tokens, which one case below uses
// to reach vocab + 1 tokens.
std::string tokenizer_of(const std::vector<std::string>& tokens) { return tokenizer_test::vocabulary_bytes(tokens); }

}  // namespace

// The baseline for the refusals below: the same assembly without replacements loads, so a refusal
// there comes from the case's own change.
TEST(StreamingModelCheck, TheWorkingFolderPasses) {
  LoadCase none{"none", {}, {}, ""};
  std::string log;
  EXPECT_EQ(load_folder(none, log), 0) << log;
}

TEST(StreamingModelCheck, FoldersThatCannotWorkFailTheLoad) {
  // The expected messages are built from the model's real vocabulary size, so they still match if
  // the synthetic model gets another one.
  const int vocab = expectations()["config"]["vocab_size"].get<int>();
  const std::string v = std::to_string(vocab);
  const std::string config = "streaming_config.json";
  const std::string full = qvtest::read_file(model_file(config));
  // Ids are checked against a half-open range, so -1 and vocab are the nearest values refused. The
  // case with one more than the scores also extends the tokenizer; its count then agrees with the
  // configuration and only the decoder's output is too narrow. An encoder_dim of 1.5 is read as 1
  // and gets the message for 1, while null, text and a missing key all count as no positive
  // integer.
  const std::vector<LoadCase> cases = {
      // Token ids outside the vocabulary.
      {"eos -1", {{config, config_with("eos_id", "-1")}}, {}, "\"eos_id\" -1 is outside the vocabulary [0, " + v + ")"},
      {"eos = vocab", {{config, config_with("eos_id", v)}}, {}, "\"eos_id\" " + v + " is outside the vocabulary"},
      {"eos huge", {{config, config_with("eos_id", "2147483647")}}, {}, "\"eos_id\" 2147483647 is outside"},
      {"bos -1", {{config, config_with("bos_id", "-1")}}, {}, "\"bos_id\" -1 is outside the vocabulary"},
      // vocab_size against the tokenizer and the decoder's scores.
      {"vocab one more", {{config, config_with("vocab_size", std::to_string(vocab + 1))}}, {},
       "tokenizer.bin holds " + v + " tokens, but streaming_config.json gives \"vocab_size\" " +
           std::to_string(vocab + 1)},
      {"vocab one more than the scores",
       {{config, config_with("vocab_size", std::to_string(vocab + 1))},
        {"tokenizer.bin", qvtest::read_file(model_file("tokenizer.bin")) + tokenizer_of({"extra"})}},
       {},
       "decoder_kv.ort output 'logits' has the shape [1,?," + v + "], but its last dimension must be " +
           std::to_string(vocab + 1)},
      {"tokenizer of one token", {{"tokenizer.bin", tokenizer_of({"a"})}}, {}, "tokenizer.bin holds 1 tokens"},
      {"tokenizer of empty tokens", {{"tokenizer.bin", tokenizer_of(std::vector<std::string>(vocab, ""))}}, {},
       "tokenizer.bin holds no token that gives text"},
      // Dimensions that the sessions fix otherwise, or that cannot be dimensions.
      {"encoder_dim 0", {{config, config_with("encoder_dim", "0")}}, {}, "\"encoder_dim\" must be a positive integer"},
      {"encoder_dim 1", {{config, config_with("encoder_dim", "1")}}, {},
       "frontend.model.ort output 'features' has the shape [1,?,4], but its last dimension must be 1"},
      {"encoder_dim 2", {{config, config_with("encoder_dim", "2")}}, {}, "output 'features' has the shape [1,?,4]"},
      {"encoder_dim 1.5", {{config, config_with("encoder_dim", "1.5")}}, {}, "but its last dimension must be 1"},
      {"encoder_dim text", {{config, config_with("encoder_dim", "\"4\"")}}, {}, "\"encoder_dim\" must be a positive"},
      {"encoder_dim null", {{config, config_with("encoder_dim", "null")}}, {}, "\"encoder_dim\" must be a positive"},
      {"encoder_dim missing", {{config, config_with("encoder_dim", "")}}, {}, "\"encoder_dim\" must be a positive"},
      {"d_model_frontend 1", {{config, config_with("d_model_frontend", "1")}}, {},
       "frontend.model.ort input 'conv1_buffer' has the shape [1,2,4], but streaming_config.json gives [1,1,4]"},
      {"d_model_frontend 0", {{config, config_with("d_model_frontend", "0")}}, {}, "\"d_model_frontend\" must be"},
      {"c1 2", {{config, config_with("c1", "2")}}, {}, "input 'conv2_buffer' has the shape [1,3,4]"},
      {"c1 null", {{config, config_with("c1", "null")}}, {}, "\"c1\" must be a positive integer, not 0"},
      {"decoder_dim 4", {{config, config_with("decoder_dim", "4")}}, {}, "cross_kv.ort input 'memory' has the shape"},
      {"nheads 3", {{config, config_with("nheads", "3")}}, {}, "decoder_kv.ort input 'k_self' has the shape"},
      {"half a config", {{config, full.substr(0, full.size() / 2)}}, {}, "must be a positive integer"},
      // Model files in each other's places.
      {"encoder and decoder swapped", {}, {{"encoder.ort", "decoder_kv.ort"}, {"decoder_kv.ort", "encoder.ort"}},
       "encoder.ort takes an input 'token' that this model kind never feeds"},
      {"adapter and cross_kv swapped", {}, {{"adapter.ort", "cross_kv.ort"}, {"cross_kv.ort", "adapter.ort"}},
       "adapter.ort takes an input 'memory' that this model kind never feeds"},
  };
  // The checks don't stop the loop, so one run reports every case that goes wrong, each by its
  // name.
  for (const LoadCase& c : cases) {
    std::string log;
    EXPECT_EQ(load_folder(c, log), -1) << c.name;
    // The result -1 is the same for all the cases, so only the logged reason shows that the
    // intended check refused the folder. Reasons may be fragments, since a substring is enough.
    EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << ": " << log;
  }
}

TEST(StreamingModelCheck, IdsInsideTheVocabularyAreTheFoldersOwnBusiness) {
  const int vocab = expectations()["config"]["vocab_size"].get<int>();
  // 0 and vocab - 1 are the two ends of the accepted range, next to the refused -1 and vocab in
  // the test above. The load doesn't ask whether such an id makes sense as an end token.
  for (const std::string& id : {std::string("0"), std::to_string(vocab - 1)}) {
    LoadCase c{"eos " + id, {{"streaming_config.json", config_with("eos_id", id)}}, {}, ""};
    std::string log;
    EXPECT_EQ(load_folder(c, log), 0) << log;
  }
}
