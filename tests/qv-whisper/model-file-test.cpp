// The whole-model check run before whisper.cpp loads a file: small hand-made files with
// one fault each, and the generated test model whole and cut short.
#include "qv-whisper/model-file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp-dir.h"

namespace {

using qv_whisper::model_file_problem;

const std::string kRandomModel = std::string(QV_TEST_MODELS_DIR) + "/whisper/ggml-small-random.bin";

// Writes a ggml Whisper model file record by record.
class ModelBytes {
 public:
  ModelBytes& i32(std::int64_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((u >> (8 * k)) & 0xFF));
    return *this;
  }
  ModelBytes& raw(const std::string& text) {
    bytes += text;
    return *this;
  }
  ModelBytes& zeros(std::size_t n) {
    bytes.append(n, '\0');
    return *this;
  }
  // Magic, hyper-parameters and mel filters of n_mel x n_fft floats.
  // Hyper-parameters: vocabulary, audio context, state, heads, layers, text context,
  // state, heads, layers, mel bands, weight type.
  static std::vector<std::int64_t> hyper(int index = -1, std::int64_t value = 0) {
    std::vector<std::int64_t> h = {8, 4, 2, 1, 1, 4, 2, 1, 1, 2, 0};
    if (index >= 0) h[static_cast<std::size_t>(index)] = value;
    return h;
  }
  ModelBytes& header(std::int64_t n_mel = 2, std::int64_t n_fft = 3, const std::vector<std::int64_t>& h = hyper()) {
    i32(0x67676d6c);
    for (const auto v : h) i32(v);
    i32(n_mel).i32(n_fft);
    if (n_mel > 0 && n_fft > 0 && n_mel * n_fft < 1000) zeros(static_cast<std::size_t>(n_mel * n_fft * 4));
    return *this;
  }
  ModelBytes& vocabulary(const std::vector<std::string>& words) {
    i32(static_cast<std::int64_t>(words.size()));
    for (const auto& w : words) i32(static_cast<std::int64_t>(w.size())).raw(w);
    return *this;
  }
  // One tensor record: dimension count, name length, type, extents, name, data.
  ModelBytes& tensor(const std::vector<std::int64_t>& extents, const std::string& name, std::int64_t type,
                     std::size_t data_bytes) {
    i32(static_cast<std::int64_t>(extents.size())).i32(static_cast<std::int64_t>(name.size())).i32(type);
    for (const auto e : extents) i32(e);
    return raw(name).zeros(data_bytes);
  }
  std::string bytes;
};

constexpr int kF32 = 0;
constexpr int kF16 = 1;
constexpr int kQ8_0 = 8;  // blocks of 32 values in 34 bytes

std::string problem_of(const std::string& bytes) {
  qvtest::TempDir dir;
  const std::string path = dir.write("model.bin", bytes);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  const std::string problem = model_file_problem(file, static_cast<long long>(bytes.size()));
  std::fclose(file);
  return problem;
}

// The whole file below with other hyper-parameters.
std::string with_hyper(const std::vector<std::int64_t>& h) {
  ModelBytes m;
  m.header(2, 3, h).vocabulary({"a"}).tensor({3, 2}, "w", kF32, 24).tensor({4}, "b", kF16, 8).tensor({64}, "q", kQ8_0, 68);
  return m.bytes;
}

ModelBytes whole() {
  ModelBytes m;
  m.header().vocabulary({"a", "", "bc"});
  m.tensor({3, 2}, "w", kF32, 24).tensor({4}, "b", kF16, 8).tensor({64}, "q", kQ8_0, 68);
  return m;
}

TEST(ModelFile, WholeFilesPassAndEachFaultIsNamed) {
  const std::string good = whole().bytes;
  const struct {
    const char* name;
    std::string bytes;
    std::string problem;
  } cases[] = {
      {"whole", good, ""},
      {"up to 11 bytes past the last tensor, where whisper.cpp stops reading too", good + std::string(11, 'x'), ""},
      {"not a ggml file: left to whisper.cpp", "RIFF....WAVEfmt ", ""},
      {"empty file: left to whisper.cpp", "", ""},
      {"magic only", good.substr(0, 4), "the file ends inside its hyper-parameters"},
      {"cut in the hyper-parameters", good.substr(0, 30), "the file ends inside its hyper-parameters"},
      {"cut before the mel filters", good.substr(0, 48), "the file ends before its mel filters"},
      {"cut in the mel filters", good.substr(0, 60), "the file ends inside its mel filters"},
      {"cut before the vocabulary", good.substr(0, 80), "the file ends before its vocabulary"},
      {"cut in the vocabulary", good.substr(0, 90), "the file ends inside its vocabulary"},
      {"no tensors: whisper.cpp would load an empty model", ModelBytes().header().vocabulary({"a"}).bytes,
       "the file holds no tensors"},
      {"cut in a tensor header", good.substr(0, 99 + 14), "the file ends inside a tensor header"},
      {"cut in the last tensor's data", good.substr(0, good.size() - 1), "the file ends inside the data of tensor 3"},
      {"a word longer than the file", ModelBytes().header().i32(1).i32(0xFFFFFFF0).raw("abc").bytes,
       "the file ends inside its vocabulary"},
      {"a vocabulary count far beyond the file", ModelBytes().header().i32(0x7FFFFFFF).i32(1).raw("a").bytes,
       "the file ends inside its vocabulary"},
      {"mel filters past the 32-bit count", ModelBytes().header(0x10000, 0x10000).bytes,
       "the mel filter size is out of range"},
      {"negative mel filter size", ModelBytes().header(-1, 3).bytes, "the mel filter size is out of range"},
      {"five dimensions", ModelBytes().header().vocabulary({}).tensor({1, 1, 1, 1, 1}, "t", kF32, 4).bytes,
       "a tensor has 5 dimensions"},
      {"no dimensions: one value",
       ModelBytes().header().vocabulary({}).tensor({}, "t", kF32, 4).tensor({1}, "u", kF32, 4).bytes, ""},
      {"a hyper-parameter of 0", with_hyper(ModelBytes::hyper(6, 0)), "hyper-parameter 7 is not positive"},
      {"a negative hyper-parameter", with_hyper(ModelBytes::hyper(0, -3)), "hyper-parameter 1 is not positive"},
      {"more layers than tensors", with_hyper(ModelBytes::hyper(8, 3)), "it has more layers than tensors"},
      {"a text context whisper.cpp cannot allocate", with_hyper(ModelBytes::hyper(5, 0x40000000)),
       "its hyper-parameters ask for tensors larger than the file"},
      {"a vocabulary whisper.cpp cannot allocate", with_hyper(ModelBytes::hyper(0, 0x7FFFFFFF)),
       "its hyper-parameters ask for tensors larger than the file"},
      {"negative dimension count", ModelBytes().header().vocabulary({}).i32(-1).i32(1).i32(kF32).raw("t").zeros(4).bytes,
       "a tensor has -1 dimensions"},
      {"negative extent", ModelBytes().header().vocabulary({}).tensor({-2}, "t", kF32, 8).bytes,
       "a tensor has a negative dimension"},
      {"more elements than a 32-bit count", ModelBytes().header().vocabulary({}).tensor({65536, 65536}, "t", kF32, 0).bytes,
       "a tensor has more elements than whisper.cpp counts"},
      {"unknown type", ModelBytes().header().vocabulary({}).tensor({1}, "t", 99, 4).bytes,
       "a tensor has an unknown type 99"},
      {"negative type", ModelBytes().header().vocabulary({}).tensor({1}, "t", -1, 4).bytes,
       "a tensor has an unknown type -1"},
      {"name longer than the file", ModelBytes().header().vocabulary({}).i32(1).i32(1000).i32(kF32).i32(1).raw("t").bytes,
       "the file ends inside a tensor name"},
      {"negative name length", ModelBytes().header().vocabulary({}).i32(1).i32(-5).i32(kF32).i32(1).zeros(8).bytes,
       "a tensor name has a negative length"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem_of(c.bytes), c.problem) << c.name;
}

TEST(ModelFile, TheGeneratedModelPassesWholeAndFailsCutByOneByte) {
  const std::string bytes = qvtest::read_file(kRandomModel);
  EXPECT_EQ(problem_of(bytes), "");
  EXPECT_EQ(problem_of(bytes.substr(0, bytes.size() - 1)).rfind("the file ends inside the data of tensor ", 0), 0u);
  EXPECT_EQ(problem_of(bytes.substr(0, bytes.size() / 2)).rfind("the file ends inside", 0), 0u);
}

}  // namespace
