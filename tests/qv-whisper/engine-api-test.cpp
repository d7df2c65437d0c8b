// A compiled probe of the whisper.cpp and ggml interface qv-whisper stands on: every
// call and field it uses must exist in the built release with the expected types, and
// the library defaults it keeps must be the ones it expects.
#include <ggml.h>
#include <gtest/gtest.h>
#include <whisper.h>

#include <cstdint>
#include <type_traits>

namespace {

// The checks fail at two different times. The static assertions compare exact types during
// compilation, so a changed signature or field stops the build, while the two tests run against
// the linked library for what types cannot show: default values, and the null result and log
// output of a failed load. The comparison accepts no implicit conversion, so int in place of
// int64_t fails even where a call would still compile. Only the second test changes shared state,
// the libraries' process-wide log callbacks.
template <typename Expected, typename Actual>
constexpr bool same = std::is_same<Expected, Actual>::value;

// Calls, by their exact signatures.
static_assert(same<whisper_context* (*)(const char*, whisper_context_params),
                   decltype(&whisper_init_from_file_with_params_no_state)>);
static_assert(same<whisper_context_params (*)(), decltype(&whisper_context_default_params)>);
// Both setters must take the same callback type, because the last test hands one function pointer
// to both.
static_assert(same<void (*)(ggml_log_callback, void*), decltype(&whisper_log_set)>);
static_assert(same<void (*)(ggml_log_callback, void*), decltype(&ggml_log_set)>);
static_assert(same<void (*)(whisper_context*), decltype(&whisper_free)>);
static_assert(same<int (*)(whisper_context*), decltype(&whisper_n_text_ctx)>);
static_assert(same<int (*)(whisper_context*, const char*, whisper_token*, int), decltype(&whisper_tokenize)>);
static_assert(same<whisper_full_params (*)(whisper_sampling_strategy), decltype(&whisper_full_default_params)>);
static_assert(same<whisper_state* (*)(whisper_context*), decltype(&whisper_init_state)>);
// The parameters go in by value, but the strings they point to are not copied with them and must
// outlive the call.
static_assert(same<int (*)(whisper_context*, whisper_state*, whisper_full_params, const float*, int),
                   decltype(&whisper_full_with_state)>);
static_assert(same<int (*)(whisper_state*), decltype(&whisper_full_n_segments_from_state)>);
static_assert(same<const char* (*)(whisper_state*, int), decltype(&whisper_full_get_segment_text_from_state)>);
static_assert(same<int64_t (*)(whisper_state*, int), decltype(&whisper_full_get_segment_t0_from_state)>);
static_assert(same<int64_t (*)(whisper_state*, int), decltype(&whisper_full_get_segment_t1_from_state)>);
static_assert(same<void (*)(whisper_state*), decltype(&whisper_free_state)>);

// Fields, by their types.
static_assert(same<bool, decltype(whisper_context_params::use_gpu)>);
static_assert(same<bool, decltype(whisper_context_params::flash_attn)>);
static_assert(same<int, decltype(whisper_full_params::n_threads)>);
static_assert(same<const char*, decltype(whisper_full_params::language)>);
static_assert(same<const char*, decltype(whisper_full_params::initial_prompt)>);
static_assert(same<bool, decltype(whisper_full_params::carry_initial_prompt)>);
static_assert(same<bool, decltype(whisper_full_params::translate)>);
static_assert(same<bool, decltype(whisper_full_params::no_context)>);
static_assert(same<bool, decltype(whisper_full_params::print_special)>);
static_assert(same<bool, decltype(whisper_full_params::print_progress)>);
static_assert(same<bool, decltype(whisper_full_params::print_realtime)>);
static_assert(same<bool, decltype(whisper_full_params::print_timestamps)>);
static_assert(same<bool, decltype(whisper_full_params::suppress_blank)>);
static_assert(same<bool, decltype(whisper_full_params::suppress_nst)>);
static_assert(same<float, decltype(whisper_full_params::temperature_inc)>);
// The operand of decltype is not evaluated, so a nested member can be named without an object, and
// the result is its declared type, int.
static_assert(same<int, decltype(whisper_full_params::greedy.best_of)>);
static_assert(same<int, decltype(whisper_full_params::beam_search.beam_size)>);

// The strategy argument decides which defaults are filled in, so beam_size has to be read from
// parameters made for beam search.
TEST(WhisperEngineProbe, LibraryDefaultsAreTheOnesTheHelperKeeps) {
  const whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  // With a starting temperature of 0, a step of 0.2 allows retries at 0.2, 0.4 and so on up to
  // 1.0.
  EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);  // meeting mode keeps it
  EXPECT_EQ(p.beam_search.beam_size, 5);
  EXPECT_EQ(p.initial_prompt, nullptr);
  EXPECT_FALSE(p.carry_initial_prompt);
  EXPECT_FALSE(p.suppress_nst);
  EXPECT_STREQ(p.language, "en");

  // The GPU is on by default, so a caller that wants the CPU must clear the flag itself.
  const whisper_context_params c = whisper_context_default_params();
  EXPECT_TRUE(c.use_gpu);
}

TEST(WhisperEngineProbe, MissingModelGivesNullAndTheLogCallbackSeesTheReason) {
  // Static because only a lambda without captures converts to the plain function pointer the
  // setters take.
  static int lines = 0;
  const ggml_log_callback count = [](ggml_log_level, const char*, void*) { ++lines; };
  // Installed before the load, and in both libraries, since each keeps its own callback.
  whisper_log_set(count, nullptr);
  ggml_log_set(count, nullptr);
  EXPECT_EQ(whisper_init_from_file_with_params_no_state("/nonexistent/model.bin", whisper_context_default_params()),
            nullptr);
  EXPECT_GT(lines, 0);
  // Null brings back the default loggers; otherwise the counter would stay installed for later
  // tests in this process.
  whisper_log_set(nullptr, nullptr);
  ggml_log_set(nullptr, nullptr);
}

}  // namespace
