// A stand-in for whisper.cpp that records what the helper asks of it and answers as
// scripted: contexts and states are addresses inside the fake, never dereferenced.
#pragma once

#include <whisper.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv-whisper/whisper-api.h"

namespace fakewhisper {

// Each path is given a stable index in a name list, and the address of the slot at that index
// serves as its context, so a context can be turned back into its path. Tests set the scripted
// fields before the calls and read the recorded ones afterwards. Contexts point into the fake
// itself, so it must stay in place while they are in use.
struct Segment {
  std::int64_t t0;
  std::int64_t t1;
  std::string text;
};

// One whisper_full_with_state call, with the prompt copied while it was valid.
struct FullCall {
  whisper_context* context;
  // A shallow copy: its string pointers may dangle after the call, so read the two strings below
  // instead.
  whisper_full_params params;
  // Empty when the pointer was null, which keeps "no prompt" apart from an empty prompt; a null
  // language simply becomes "".
  std::optional<std::string> prompt;
  std::string language;
  std::vector<float> samples;
};

class FakeWhisper final : public qv_whisper::WhisperApi {
 public:
  // Model files that load, with their text context sizes.
  std::map<std::string, int> models = {{"/models/a.bin", 448}, {"/models/b.bin", 64}};
  int tokens_per_text = 3;  // what tokenizing any non-empty text needs
  bool fail_init_state = false;
  // Returned only after the call is recorded, and independent of the segments, which stay readable
  // after a non-zero result.
  int full_result = 0;
  std::vector<Segment> segments;

  std::vector<std::string> loads;                 // paths handed to load_model_file
  // Grows in step with loads, so equal indices belong to the same attempt, refused ones included.
  std::vector<whisper_context_params> load_params;
  std::vector<std::string> freed_models;          // paths whose contexts were freed
  std::vector<std::string> tokenized;
  std::vector<FullCall> full_calls;
  // Counts successes only, so it can be compared with states_freed to find a leak.
  int states_made = 0;
  int states_freed = 0;

  whisper_context* context_of(const std::string& path) {
    return reinterpret_cast<whisper_context*>(&slots_[index_of(path)]);
  }
  // The distance from the first slot is the index: the second path registered has slot 1 and gives
  // names_[1].
  std::string path_of(whisper_context* context) const {
    const auto* slot = reinterpret_cast<const char*>(context);
    const auto i = static_cast<std::size_t>(slot - slots_);
    return names_.at(i);
  }

  whisper_context* load_model_file(const std::string& path, const whisper_context_params& params) override {
    loads.emplace_back(path);
    load_params.push_back(params);
    // Checked before context_of, so a refused path takes up no slot.
    if (models.count(path) == 0) return nullptr;
    return context_of(path);
  }
  void free_context(whisper_context* context) override { freed_models.push_back(path_of(context)); }
  int n_text_ctx(whisper_context* context) override { return models.at(path_of(context)); }
  // Mimics whisper_tokenize without an output buffer, which returns the needed count negated: "ab"
  // gives -3 by default, "" gives 0.
  int tokenize_without_room(whisper_context*, const char* text) override {
    tokenized.emplace_back(text);
    return text[0] == '\0' ? 0 : -tokens_per_text;
  }
  whisper_state* init_state(whisper_context*) override {
    if (fail_init_state) return nullptr;
    ++states_made;
    // Every state shares this address, so states cannot be told apart.
    return reinterpret_cast<whisper_state*>(&state_slot_);
  }
  int full_with_state(whisper_context* context, whisper_state*, const whisper_full_params& params,
                      const float* samples, int count) override {
    FullCall call{context, params, std::nullopt, params.language ? params.language : "", {samples, samples + count}};
    if (params.initial_prompt != nullptr) call.prompt = params.initial_prompt;
    full_calls.push_back(std::move(call));
    return full_result;
  }
  int n_segments(whisper_state*) override { return static_cast<int>(segments.size()); }
  // The pointer lasts only while the segments are left unchanged.
  const char* segment_text(whisper_state*, int i) override { return segments.at(static_cast<std::size_t>(i)).text.c_str(); }
  std::int64_t segment_t0(whisper_state*, int i) override { return segments.at(static_cast<std::size_t>(i)).t0; }
  std::int64_t segment_t1(whisper_state*, int i) override { return segments.at(static_cast<std::size_t>(i)).t1; }
  void free_state(whisper_state*) override { ++states_freed; }

 private:
  // Names are never removed, so a path loaded again after being freed gets the same address.
  std::size_t index_of(const std::string& path) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == path) return i;
    }
    names_.push_back(path);
    return names_.size() - 1;
  }

  // One byte per distinct path, which limits a fake to 16 of them.
  char slots_[16] = {};
  char state_slot_ = 0;
  std::vector<std::string> names_;
};

}  // namespace fakewhisper
