// A stand-in for the speech library's key-term and transcription calls that records
// what a request asks for and answers as scripted. One fake at a time (`fake`).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv-sotto/transcription.h"

namespace fakelib {

constexpr int32_t kHandle = 3;

struct FakeLibrary {
  std::vector<std::string> keyterm_calls;
  int32_t keyterm_result = 0;
  int transcribe_calls = 0;
  int32_t transcribe_result = 0;
  bool hand_out_transcript = true;
  std::vector<float> audio;
  int32_t sample_rate = 0;
  uint32_t flags = 99;
  std::vector<transcript_line_t> lines;
  transcript_t transcript{};
};

inline FakeLibrary* fake = nullptr;

inline int32_t fake_set_keyterms(int32_t handle, const char* keyterms) {
  EXPECT_EQ(handle, kHandle);
  fake->keyterm_calls.push_back(keyterms);
  return fake->keyterm_result;
}

inline int32_t fake_transcribe(int32_t handle, const float* audio, uint64_t count, int32_t sample_rate,
                               uint32_t flags, transcript_t** out) {
  EXPECT_EQ(handle, kHandle);
  ++fake->transcribe_calls;
  fake->audio.assign(audio, audio + count);
  fake->sample_rate = sample_rate;
  fake->flags = flags;
  fake->transcript.lines = fake->lines.data();
  fake->transcript.line_count = fake->lines.size();
  if (out != nullptr) *out = fake->hand_out_transcript ? &fake->transcript : nullptr;
  return fake->transcribe_result;
}

inline qv_sotto::FlatApi fake_api() {
  return qv_sotto::FlatApi{&fake_set_keyterms, &fake_transcribe, &sotto_error_to_string};
}

}  // namespace fakelib
