// The walk that decides whether whisper.cpp may load a model file: small whole models
// written here, each damaged in one way (every hyper-parameter set to values whisper.cpp
// cannot use, cuts at every record boundary, wrong tensors), and the generated test
// model whole and cut short.
#include "qv-whisper/model-file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/qv-whisper/model-builder.h"
#include "tests/support/temp-dir.h"

namespace {

using namespace modelbuilder;
using qv_whisper::MemorySource;
using qv_whisper::ModelImage;

// Damages model files in memory and compares the reason the walk gives for refusing each one with
// the reason expected. problem_of turns a byte string into that reason, and an empty reason means
// the walk lets the file through. The inputs come from with_i32 and the ModelBytes builder, mostly
// as one change to a small model that passes whole, so a refusal points at that change. The last
// two tests use the generated model on disk, and one of them rebuilds the file from the image the
// walk fills in.
const std::string kRandomModel = std::string(QV_TEST_MODELS_DIR) + "/whisper/ggml-small-random.bin";

// Each call walks with a fresh image, which is dropped afterwards: these tests judge the reason
// alone. The size is passed beside the pointer because model bytes contain zeros.
std::string problem_of(const std::string& bytes) {
  MemorySource source(bytes.data(), bytes.size());
  ModelImage image;
  return qv_whisper::walk_model_file(source, image);
}

// `bytes` with the little-endian 32-bit value at `offset` replaced.
std::string with_i32(std::string bytes, std::size_t offset, std::int64_t value) {
  // The conversion wraps modulo 2^32, so negative values get their two's complement bytes: -1
  // becomes FF FF FF FF, and 51865 (0xCA99) becomes 99 CA 00 00. `bytes` is a copy, so the
  // caller's model stays whole, and four bytes must exist from `offset` on.
  const auto u = static_cast<std::uint32_t>(value);
  for (int k = 0; k < 4; ++k) bytes[offset + static_cast<std::size_t>(k)] = static_cast<char>((u >> (8 * k)) & 0xFF);
  return bytes;
}

TEST(ModelFile, AWholeModelPassesAndFilesOfOtherFormatsAreLeftToWhisperCpp) {
  const std::string good = whole_model().bytes;
  EXPECT_EQ(problem_of(good), "");
  // whisper.cpp stops reading where fewer bytes are left than a tensor record's header.
  EXPECT_EQ(problem_of(good + std::string(11, 'x')), "");
  // Without the model magic the walk gives no opinion, so an empty reason here does not mean that
  // the file would load.
  EXPECT_EQ(problem_of("RIFF....WAVEfmt "), "");
  EXPECT_EQ(problem_of(""), "");
  // The quantized file types whisper.cpp writes, in their versioned form too.
  std::vector<std::int64_t> h = small_hyper();
  // The versioned form adds a multiple of 1000 to the type. 1001 leaves the remainder 1 and
  // passes, while the table in the next test has 1000 and 1004 refused, with the remainders 0 and
  // 4.
  h[kFtype] = 1001;
  EXPECT_EQ(problem_of(whole_model(h, small_hyper()).bytes), "");
  // Full precision: whisper.cpp's CPU convolution takes no f32 weights.
  h = small_hyper();
  h[kFtype] = 0;
  EXPECT_EQ(problem_of(whole_model(h).bytes), "its weight type 0 is not one whisper.cpp runs");
}

TEST(ModelFile, EveryHyperParameterOutsideWhatWhisperCppRunsIsRefused) {
  const std::string good = whole_model().bytes;
  constexpr std::int64_t kMax = 0x7FFFFFFF;
  constexpr std::int64_t kMin = -0x80000000LL;
  // Only the header changes; the tensors stay those of the small model. A value that is usable in
  // itself therefore gets past its range check and fails later, against the tensors: a vocabulary
  // of 51865 on the shape of the token embedding, a second layer on the number of tensors. The
  // text context shows both sides: 7 is refused as a value, 9 only for the shape of the positional
  // embedding.
  const struct {
    Field field;
    std::vector<std::int64_t> values;
    std::string problem;  // the start of the walk's reason
  } cases[] = {
      {kVocab, {0, -1, 50000, 51863, 51867, 100000, kMax, kMin}, "its vocabulary size "},
      {kVocab, {51865, 51866}, "tensor decoder.token_embedding.weight has the shape"},
      {kAudioCtx, {0, -1, 1501, kMax, kMin}, "its audio context "},
      {kAudioCtx, {1, 1500}, "tensor encoder.positional_embedding has the shape"},
      {kAudioState, {0, -4, kMin}, "its audio state is not positive"},
      {kAudioState, {3, 8, kMax}, "its audio and text state widths differ"},
      {kAudioHead, {0, -2, kMin}, "its audio head count is not positive"},
      {kAudioHead, {3, 5, kMax}, "its audio head count does not divide the audio state"},
      {kAudioLayer, {0, -1, kMin}, "its audio layer count is not positive"},
      {kAudioLayer, {2, kMax}, "it holds 50 of the "},
      {kTextCtx, {0, -1, kMin}, "its text context is not positive"},
      {kTextCtx, {1, 3, 7}, "its text context "},
      {kTextCtx, {9, kMax}, "tensor decoder.positional_embedding has the shape"},
      {kTextState, {0, -4, kMin}, "its text state is not positive"},
      {kTextState, {8, kMax}, "its audio and text state widths differ"},
      {kTextHead, {0, kMin}, "its text head count is not positive"},
      {kTextHead, {3, kMax}, "its text head count does not divide the text state"},
      {kTextLayer, {0, kMin}, "its text layer count is not positive"},
      {kTextLayer, {2, kMax}, "it holds 50 of the "},
      {kMels, {0, -1, kMin}, "its mel band count is not positive"},
      {kMels, {1, 3, 80, kMax}, "its mel filters are 2 x 201 instead of "},
      // 4 and 5 are numbers ggml has no type for; 0 is full precision, whose f32
      // convolution ggml's CPU code refuses; the others are types no whisper.cpp model is
      // stored in; negative numbers stay negative in whisper.cpp's remainder.
      {kFtype, {-1, -1001, 0, 1000, 4, 5, 6, 15, 23, 24, 25, 26, 27, 28, 999, 1004, kMax, kMin}, "its weight type "},
      // Quantized types need rows of whole blocks (32 or 256 values); these rows hold 4.
      {kFtype, {2, 3, 7, 8, 9, 10, 14}, "its state width is not a whole number of blocks"},
  };
  // Every value starts from the undamaged model again, so changes do not add up.
  for (const auto& c : cases) {
    for (const std::int64_t value : c.values) {
      // The hyper-parameters follow the 4-byte magic as 32-bit values in the order of Field. The
      // text context, index 5, is at 4 + 4 * 5 = 24, and the weight type, index 10, at 44.
      const std::string problem = problem_of(with_i32(good, 4 + 4 * static_cast<std::size_t>(c.field), value));
      // rfind with position 0 can match only at the start, which makes this a prefix test. An
      // accepted model gives an empty reason, hence npos, and fails here.
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << kFieldNames[c.field] << " = " << value << ": " << problem;
    }
  }
  // The mel filter sizes that follow the hyper-parameters.
  for (const auto& [offset, value] : std::vector<std::pair<std::size_t, std::int64_t>>{
           {48, 1}, {48, 3}, {48, -1}, {48, kMax}, {52, 200}, {52, 202}, {52, 0}, {52, kMin}}) {
    // Eleven hyper-parameters end at 4 + 4 * 11 = 48, where the filters' band count stands, with
    // their length at 52. Here the mel hyper-parameter keeps its value and the filters' own sizes
    // of 2 and 201 move away from it, the reverse of the kMels rows above.
    const std::string problem = problem_of(with_i32(good, offset, value));
    EXPECT_EQ(problem.rfind("its mel filters are ", 0), 0u) << offset << " = " << value << ": " << problem;
  }
}

TEST(ModelFile, ACutAtAnyRecordBoundaryIsRefused) {
  const ModelBytes m = whole_model();
  // The loop below skips the cut equal to the file's size, so the last boundary has to be the end
  // of the file.
  ASSERT_EQ(m.boundaries.back(), m.bytes.size());
  for (const std::size_t cut : m.boundaries) {
    if (cut == m.bytes.size()) continue;
    // The list must not contain 0: an empty file is passed on to whisper.cpp with an empty reason,
    // as the first test shows.
    EXPECT_NE(problem_of(m.bytes.substr(0, cut)), "") << "cut at " << cut;
  }
  // Cut after a whole tensor: whisper.cpp would allocate every weight, then fail and keep
  // that memory.
  EXPECT_EQ(problem_of(m.bytes.substr(0, m.boundaries[m.boundaries.size() - 2])),
            "it holds 49 of the 50 tensors its hyper-parameters require");
  // One missing byte leaves the header and name of the last record readable, so the walk can name
  // the tensor instead of reporting a count.
  EXPECT_EQ(problem_of(m.bytes.substr(0, m.bytes.size() - 1)), "the file ends inside the data of tensor decoder.blocks.0.cross_attn.out.bias");
}

TEST(ModelFile, TensorRecordsMustBeTheOnesTheHyperParametersRequire) {
  const std::vector<std::int64_t> h = small_hyper();
  // The model is already complete with 50 tensors, so the added record is number 51 in the
  // messages.
  auto with_extra = [&](const std::vector<std::int64_t>& extents, const std::string& name, int type, std::size_t data) {
    ModelBytes m = whole_model();
    m.tensor(extents, name, type, data);
    return m.bytes;
  };
  // The whole model with its first tensor (encoder.positional_embedding, 4 x 4 f32)
  // written differently.
  auto first_as = [&](const std::vector<std::int64_t>& extents, const std::string& name, std::int64_t type,
                      std::size_t data) {
    ModelBytes m;
    m.header(h, h[kMels], 201).vocabulary({"a"}).tensor(extents, name, type, data);
    const ModelBytes rest = whole_model();
    // tensor_starts[0] is where the first tensor's data begins, and its 4 x 4 values of 4 bytes
    // end 64 bytes later. From there on the untouched records follow the rewritten one. The "as
    // written" case checks that this joint is seamless.
    return m.bytes + rest.bytes.substr(rest.tensor_starts[0] + 64);
  };
  // Several cases would slip past a weaker check. [2, 8] has the same 16 elements as [4, 4], and
  // -4 x -4 is also 16. 65536 x 65536 is 2^32, which wraps to 0 in 32 bits and would agree with
  // the empty data given here. Layer "00" would read as layer 0 if it were parsed as a number.
  // Missing extents count as 1, so [4, 4, 1] is the right shape.
  const struct {
    const char* name;
    std::string bytes;
    std::string problem;
  } cases[] = {
      {"as written", first_as({4, 4}, "encoder.positional_embedding", kF32, 64), ""},
      {"unknown name", first_as({4, 4}, "encoder.positional_embeddings", kF32, 64),
       "tensor record 1 is not a tensor of this model: \"encoder.positional_embeddings\""},
      {"a third extent of 1", first_as({4, 4, 1}, "encoder.positional_embedding", kF32, 64), ""},
      {"other shape, same size", first_as({2, 8}, "encoder.positional_embedding", kF32, 64),
       "tensor encoder.positional_embedding has the shape [2, 8, 1, 1] instead of [4, 4, 1, 1]"},
      {"other type, same size", first_as({4, 4}, "encoder.positional_embedding", 26, 64),
       "tensor encoder.positional_embedding has the type 26 instead of 0"},
      {"half precision", first_as({4, 4}, "encoder.positional_embedding", kF16, 32),
       "tensor encoder.positional_embedding has the type 1 instead of 0"},
      {"unknown type", first_as({4, 4}, "encoder.positional_embedding", 99, 64),
       "tensor encoder.positional_embedding has the type 99 instead of 0"},
      {"five dimensions", first_as({4, 4, 1, 1, 1}, "encoder.positional_embedding", kF32, 64),
       "tensor record 1 has 5 dimensions"},
      {"negative extent", first_as({-4, -4}, "encoder.positional_embedding", kF32, 64),
       "tensor record 1 has a negative dimension"},
      {"more elements than a 32-bit count", first_as({65536, 65536}, "encoder.positional_embedding", kF32, 0),
       "tensor record 1 has more elements than whisper.cpp counts"},
      {"empty name", first_as({4, 4}, "", kF32, 64), "tensor record 1 has a name of 0 bytes"},
      {"a layer past the last", with_extra({4}, "encoder.blocks.1.mlp_ln.bias", kF32, 16),
       "tensor record 51 is not a tensor of this model: \"encoder.blocks.1.mlp_ln.bias\""},
      {"a layer written with a leading zero", with_extra({4}, "encoder.blocks.00.mlp_ln.bias", kF32, 16),
       "tensor record 51 is not a tensor of this model: \"encoder.blocks.00.mlp_ln.bias\""},
      {"a cross attention in the encoder", with_extra({4}, "encoder.blocks.0.cross_attn.out.bias", kF32, 16),
       "tensor record 51 is not a tensor of this model: \"encoder.blocks.0.cross_attn.out.bias\""},
      {"a tensor twice", with_extra({4}, "decoder.ln.bias", kF32, 16), "tensor decoder.ln.bias comes twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem_of(c.bytes), c.problem) << c.name;

  // A name longer than the file, or than any tensor name.
  ModelBytes m;
  // This record announces a name of 200 bytes, but only the 8 of "encoder." follow. The reason is
  // the end of the file, so 200 itself is within the length allowed.
  m.header(h, h[kMels], 201).vocabulary({}).i32(2).i32(200).i32(kF32).i32(4).i32(4).raw("encoder.");
  EXPECT_EQ(problem_of(m.bytes), "the file ends inside the name of tensor record 1");
  // Counted back from the end: 8 bytes of name, two extents and the type take 20, so the name's
  // length starts at 24.
  EXPECT_EQ(problem_of(with_i32(m.bytes, m.bytes.size() - 24, 100000)), "tensor record 1 has a name of 100000 bytes");
}

TEST(ModelFile, TheVocabularyMustFitTheModelAndTheFile) {
  const std::vector<std::int64_t> h = small_hyper();
  ModelBytes tensors;
  tensors.tensors(h);
  auto with_vocabulary = [&](const ModelBytes& v) {
    ModelBytes m;
    // The tensors follow directly, so a vocabulary whose size is misread would shift every record
    // after it.
    m.header(h, h[kMels], 201).raw(v.bytes).raw(tensors.bytes);
    return m.bytes;
  };
  // One token for each entry of the model's vocabulary size, the largest count that passes; the
  // "b" added below goes one over.
  std::vector<std::string> longest(51864, "a");
  ModelBytes full;
  full.vocabulary(longest);
  EXPECT_EQ(problem_of(with_vocabulary(full)), "");
  longest.push_back("b");
  ModelBytes over;
  over.vocabulary(longest);
  EXPECT_EQ(problem_of(with_vocabulary(over)), "its vocabulary holds 51865 tokens, not at most 51864");
  ModelBytes negative;
  negative.i32(-1);
  EXPECT_EQ(problem_of(with_vocabulary(negative)), "its vocabulary holds -1 tokens, not at most 51864");
  ModelBytes word_past_end;
  // 0xFFFFFFF0 is 4294967280 as an unsigned length and -16 as a signed one. The expected message
  // pins the unsigned reading.
  word_past_end.i32(1).i32(0xFFFFFFF0).raw("abc");
  EXPECT_EQ(problem_of(with_vocabulary(word_past_end)), "token 0 is 4294967280 bytes long");
  ModelBytes long_word;
  // All 65537 bytes are present, so the refusal comes from the length limit and not from the end
  // of the file.
  long_word.i32(1).i32(65537).raw(std::string(65537, 'x'));
  EXPECT_EQ(problem_of(with_vocabulary(long_word)), "token 0 is 65537 bytes long");
  ModelBytes cut;
  cut.i32(2).i32(3).raw("abc").i32(5).raw("ab");
  ModelBytes header;
  // No tensors are appended here: their bytes would supply the three that the second token lacks.
  header.header(h, h[kMels], 201).raw(cut.bytes);
  EXPECT_EQ(problem_of(header.bytes), "the file ends inside its vocabulary");
}

TEST(ModelFile, TheImageHoldsWhatWhisperCppReadsInFileOrder) {
  const std::string bytes = qvtest::read_file(kRandomModel);
  MemorySource source(bytes.data(), bytes.size());
  ModelImage image;
  ASSERT_EQ(qv_whisper::walk_model_file(source, image), "");
  std::string again;
  for (const auto& piece : image.pieces) {
    again += piece.bytes;
    if (piece.data_size == 0) continue;
    // The data must start exactly where the rebuilt file has got to, so the pieces can neither
    // leave a gap nor overlap.
    ASSERT_EQ(static_cast<std::size_t>(piece.data_offset), again.size());
    again += bytes.substr(static_cast<std::size_t>(piece.data_offset), static_cast<std::size_t>(piece.data_size));
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole models.
  EXPECT_TRUE(again == bytes);
  // A single piece holding the entire file would also pass the comparison above; this rules it
  // out.
  EXPECT_GT(image.pieces.size(), 50u);
}

TEST(ModelFile, TheGeneratedModelPassesWholeAndFailsCutByOneByte) {
  const std::string bytes = qvtest::read_file(kRandomModel);
  EXPECT_EQ(problem_of(bytes), "");
  EXPECT_EQ(problem_of(bytes.substr(0, bytes.size() - 1)).rfind("the file ends inside the data of tensor ", 0), 0u);
  // Half the size may fall in any part of a record, so only the common start of the reasons is
  // compared.
  EXPECT_EQ(problem_of(bytes.substr(0, bytes.size() / 2)).rfind("the file ends inside", 0), 0u);
}

}  // namespace
