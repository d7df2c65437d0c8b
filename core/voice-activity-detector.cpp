#include "core/voice-activity-detector.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <string>

namespace {

constexpr int kRate = 16000;
constexpr float kRateF = 16000.0f;

std::once_flag silero_vad_once;

void check_rate(double rate) {
  if (!(rate >= kVadMinSampleRate && rate <= kVadMaxSampleRate)) {
    throw std::invalid_argument("Unsupported sample rate " + std::to_string(rate) + " Hz: expected " +
                                std::to_string(kVadMinSampleRate) + " to " + std::to_string(kVadMaxSampleRate) +
                                " Hz");
  }
}

}  // namespace

// During a call of process_audio the open segment's audio grows in
// current_segment_audio; between calls it lives in the segment, where readers
// find it. The two swap in constant time, so every sample of a segment is
// stored once.
class VoiceActivityDetector::OpenSegmentAudio {
 public:
  explicit OpenSegmentAudio(VoiceActivityDetector& detector) : d_(detector) {
    if (d_.in_speech && d_.segments.empty()) {
      // The segments were taken away in mid-speech: nothing is open any more.
      d_.in_speech = false;
      d_.current_segment_audio.clear();
    }
    swap();
  }
  ~OpenSegmentAudio() { swap(); }
  OpenSegmentAudio(const OpenSegmentAudio&) = delete;
  OpenSegmentAudio& operator=(const OpenSegmentAudio&) = delete;

 private:
  void swap() {
    if (d_.in_speech) d_.current_segment_audio.swap(d_.segments.back().audio_data);
  }
  VoiceActivityDetector& d_;
};

std::vector<float> resample_audio(const float* samples, size_t count, float from_rate, float to_rate) {
  check_rate(from_rate);
  check_rate(to_rate);
  if (from_rate == to_rate || count == 0) return std::vector<float>(samples, samples + count);
  const double from = from_rate;
  const double to = to_rate;
  const auto out_count = static_cast<size_t>(to * static_cast<double>(count) / from);
  const double r = from / to;
  std::vector<float> out(out_count);
  if (from > to) {
    for (size_t i = 0; i < out_count; ++i) {
      const auto s = static_cast<size_t>(r * static_cast<double>(i));
      size_t e = static_cast<size_t>(r * static_cast<double>(i + 1));
      if (e >= count) e = count - 1;
      if (e < s) {
        out[i] = 0.0f;
        continue;
      }
      float sum = 0.0f;
      for (size_t k = s; k <= e; ++k) sum += samples[k];
      out[i] = sum / static_cast<float>(e - s + 1);
    }
  } else {
    for (size_t i = 0; i < out_count; ++i) {
      const double pos = r * static_cast<double>(i);
      const auto k = static_cast<size_t>(pos);
      if (k + 1 < count) {
        out[i] = std::fma(static_cast<float>(pos - static_cast<double>(k)), samples[k + 1] - samples[k], samples[k]);
      } else {
        out[i] = samples[count - 1];
      }
    }
  }
  return out;
}

std::vector<float> resample_audio(const std::vector<float>& samples, float from_rate, float to_rate) {
  return resample_audio(samples.data(), samples.size(), from_rate, to_rate);
}

SileroVad* VoiceActivityDetector::silero_vad = nullptr;

VoiceActivityDetector::VoiceActivityDetector(float threshold, int32_t window_size, int32_t hop_size,
                                             uint64_t look_behind_sample_count, uint64_t max_segment_samples,
                                             SileroVad* model)
    : threshold(threshold),
      window_size(window_size),
      hop_size(hop_size),
      look_behind_sample_count(look_behind_sample_count),
      max_segment_samples(max_segment_samples),
      model(model) {
  if (hop_size <= 0) throw std::invalid_argument("VAD hop size must be positive");
  if (window_size <= 0) throw std::invalid_argument("VAD window size must be positive");
  if (this->model == nullptr) {
    // The shared model is built once; a failed attempt is tried again by the
    // next detector.
    std::call_once(silero_vad_once, [] {
      auto* shared = new SileroVad(kRate, 32, 0.5f);
      if (!shared->ok()) {
        delete shared;
        throw std::runtime_error("Failed to create the voice activity model session");
      }
      silero_vad = shared;
    });
    this->model = silero_vad;
  }
  if (threshold > 0 && hop_size != this->model->window_size_samples) {
    throw std::invalid_argument("VAD hop size must be " + std::to_string(this->model->window_size_samples) +
                                " samples");
  }
  probabilities.assign(static_cast<size_t>(window_size), 0.0f);
  look_behind_audio.assign(look_behind_sample_count, 0.0f);
}

void VoiceActivityDetector::start() {
  keeping_audio_ = keep_audio;
  is_active = true;
  samples_processed = 0;
  segments.clear();
  current_segment_audio.clear();
  pending_samples.clear();
  probability_index = 0;
  in_speech = false;
  // Nothing of an earlier run takes part in this one.
  probabilities.assign(static_cast<size_t>(window_size), 0.0f);
  if (keeping_audio_) {
    look_behind_audio.assign(look_behind_sample_count, 0.0f);
  } else {
    look_behind_audio = std::vector<float>();
  }
  look_behind_next = 0;
  vad_state.reset();
}

void VoiceActivityDetector::process_audio(const float* samples, size_t count, int sample_rate) {
  if (!is_active) return;
  check_rate(sample_rate);
  if (samples == nullptr && count != 0) throw std::invalid_argument("VAD audio is null");
  for (VoiceActivitySegment& segment : segments) segment.just_updated = false;
  const OpenSegmentAudio open_segment(*this);

  std::vector<float> resampled;
  const float* audio = samples;
  size_t available = count;
  if (sample_rate != kRate) {
    resampled = resample_audio(samples, count, static_cast<float>(sample_rate), kRateF);
    audio = resampled.data();
    available = resampled.size();
  }
  const auto hop = static_cast<size_t>(hop_size);
  size_t used = 0;
  // Complete the hop begun by the previous call.
  if (!pending_samples.empty()) {
    const size_t take = std::min(hop - pending_samples.size(), available);
    pending_samples.insert(pending_samples.end(), audio, audio + take);
    used = take;
    if (pending_samples.size() < hop) return;
    process_hop(pending_samples.data());
    pending_samples.clear();
  }
  for (; available - used >= hop; used += hop) process_hop(audio + used);
  pending_samples.assign(audio + used, audio + available);
}

void VoiceActivityDetector::process_hop(const float* hop) {
  const auto n = static_cast<size_t>(hop_size);

  // Probability of the hop, smoothed over the ring. A failing model throws
  // before anything of this hop is recorded.
  float p = 1.0f;
  if (threshold > 0) {
    float hop_probability = 0.0f;
    model->predict(vad_state, hop, &hop_probability, nullptr);
    probabilities[static_cast<size_t>(probability_index)] = hop_probability;
    probability_index = (probability_index + 1) % window_size;
    float sum = 0.0f;
    for (float v : probabilities) sum += v;
    p = sum / static_cast<float>(window_size);
  }

  const uint64_t hop_start = samples_processed;
  samples_processed += n;
  const size_t look = look_behind_audio.size();
  if (keeping_audio_ && look != 0) {
    // Into the ring at its oldest sample, wrapping at the end.
    const float* from = n > look ? hop + (n - look) : hop;
    const size_t m = std::min(n, look);
    const size_t first = std::min(m, look - look_behind_next);
    std::copy(from, from + first, look_behind_audio.begin() + static_cast<std::ptrdiff_t>(look_behind_next));
    std::copy(from + first, from + m, look_behind_audio.begin());
    look_behind_next = (look_behind_next + m) % look;
  }

  // Length damping: past two thirds of the maximum, scale the probability
  // down so that a long segment closes.
  if (max_segment_samples != 0) {
    const uint64_t b = (2 * max_segment_samples) / 3;
    // Samples of the open segment before this hop (while in speech, the last
    // segment is the open one).
    const uint64_t length = in_speech ? hop_start - segments.back().start_sample : 0;
    if (length > b) p *= static_cast<float>(length - b) / static_cast<float>(b);
  }

  const bool speech = p > threshold;
  if (!in_speech && speech) {
    on_voice_start();
  } else if (in_speech) {
    if (keeping_audio_) current_segment_audio.insert(current_segment_audio.end(), hop, hop + n);
    VoiceActivitySegment& segment = segments.back();
    segment.end_sample = samples_processed;
    segment.end_time = static_cast<float>(samples_processed) / kRateF;
    segment.is_complete = !speech;
    segment.just_updated = true;
    if (!speech) {
      segment.audio_data = std::move(current_segment_audio);
      current_segment_audio.clear();
    }
  }
  in_speech = speech;
}

void VoiceActivityDetector::on_voice_start() {
  const uint64_t pre = std::min<uint64_t>(samples_processed, look_behind_sample_count);
  // The last `pre` samples of the ring end just before its oldest one.
  current_segment_audio.clear();
  if (keeping_audio_ && pre != 0) {
    // The ring holds look_behind_sample_count samples, so `pre` fits it.
    const size_t look = look_behind_audio.size();
    const auto count = static_cast<size_t>(pre);
    const size_t from = (look_behind_next + look - count) % look;
    const size_t first = std::min(count, look - from);
    const auto ring = look_behind_audio.begin();
    current_segment_audio.reserve(count + static_cast<size_t>(hop_size));
    current_segment_audio.insert(current_segment_audio.end(), ring + static_cast<std::ptrdiff_t>(from),
                                 ring + static_cast<std::ptrdiff_t>(from + first));
    current_segment_audio.insert(current_segment_audio.end(), ring, ring + static_cast<std::ptrdiff_t>(count - first));
  }
  // The segment's audio stays in current_segment_audio until the call ends
  // or the segment closes (OpenSegmentAudio).
  VoiceActivitySegment segment;
  segment.start_sample = samples_processed - pre;
  segment.end_sample = samples_processed;
  segment.start_time = static_cast<float>(samples_processed) / kRateF - static_cast<float>(pre) / kRateF;
  segment.end_time = static_cast<float>(samples_processed) / kRateF;
  segment.is_complete = false;
  segment.just_updated = true;
  segments.push_back(std::move(segment));
}
