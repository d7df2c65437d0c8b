// AudioConverter on miniaudio's data converter (compiled in miniaudio.c).
#include "helper-io/audio-converter.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <miniaudio.h>

#include "helper-io/decimator.h"

namespace helper_io {

namespace {

ma_format maFormat(SampleType type) { return type == SampleType::kInt16 ? ma_format_s16 : ma_format_f32; }

// A rate miniaudio takes: a whole number of Hz that fits its 32-bit field.
bool wholeRate(double rate, ma_uint32& out) {
  if (!(rate >= 1.0) || rate > 4294967295.0 || std::floor(rate) != rate) return false;
  out = static_cast<ma_uint32>(rate);
  return true;
}

// Whether frames of `format` in a buffer sit side by side already.
bool isInterleavedLayout(const AudioFormat& format) { return format.interleaved || format.channels == 1; }

}  // namespace

struct AudioConverter::Impl {
  std::unique_ptr<Decimator> decimator;  // whole-factor downsampling to mono, else miniaudio
  ma_data_converter converter{};
  // The converter's working memory. miniaudio offsets its heap pointer even for a
  // conversion that needs none (same rate, a plain channel mix), which on the null pointer
  // its own allocation gives is undefined: the heap is ours and never empty.
  std::vector<std::uint8_t> heap;
  std::uint32_t inFrameBytes = 0;   // bytes of one interleaved input frame
  std::uint32_t outFrameBytes = 0;  // bytes of one interleaved output frame
  std::vector<std::uint8_t> pending;  // interleaved input frames kept from the last call
  std::vector<std::uint8_t> source;   // interleaved input of this call
  std::vector<std::uint8_t> target;   // interleaved output when the output is not interleaved
  std::uint64_t framesIn = 0;         // input frames taken since the last reset
  std::uint64_t framesOut = 0;        // output frames given since the last reset
  ma_uint32 rateIn = 0;
  ma_uint32 rateOut = 0;
  bool initialized = false;

  ~Impl() {
    if (initialized) ma_data_converter_uninit(&converter, nullptr);
  }

  void reset() {
    if (decimator) {
      decimator->reset();
      return;
    }
    ma_data_converter_reset(&converter);
    pending.clear();
    framesIn = 0;
    framesOut = 0;
  }

  // Output frames the input taken so far stands for, rounded up.
  std::uint64_t expectedOut() const {
    return (framesIn * rateOut + rateIn - 1) / rateIn;
  }
};

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<Impl> impl)
    : from_(from), to_(to), impl_(std::move(impl)) {}

AudioConverter::~AudioConverter() = default;

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  if (!from.valid() || !to.valid()) return nullptr;
  if (from.channels > MA_MAX_CHANNELS || to.channels > MA_MAX_CHANNELS) return nullptr;
  ma_uint32 rateIn = 0;
  ma_uint32 rateOut = 0;
  if (!wholeRate(from.sampleRate, rateIn) || !wholeRate(to.sampleRate, rateOut)) return nullptr;

  if (Decimator::handles(from, to)) {
    try {
      auto impl = std::make_unique<Impl>();
      impl->decimator = std::make_unique<Decimator>(from, to);
      return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, std::move(impl)));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  ma_data_converter_config config =
      ma_data_converter_config_init(maFormat(from.type), maFormat(to.type), from.channels, to.channels, rateIn, rateOut);
  config.ditherMode = ma_dither_mode_none;
  config.channelMixMode = ma_channel_mix_mode_rectangular;  // to mono: the average of the channels
  config.resampling.algorithm = ma_resample_algorithm_linear;
  config.resampling.linear.lpfOrder = MA_MAX_FILTER_ORDER;

  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::size_t heapBytes = 0;
  if (ma_data_converter_get_heap_size(&config, &heapBytes) != MA_SUCCESS) return nullptr;
  try {
    impl->heap.resize(heapBytes > 0 ? heapBytes : 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (ma_data_converter_init_preallocated(&config, impl->heap.data(), &impl->converter) != MA_SUCCESS) return nullptr;
  impl->initialized = true;
  impl->inFrameBytes = from.bytesPerSample() * from.channels;
  impl->outFrameBytes = to.bytesPerSample() * to.channels;
  impl->rateIn = rateIn;
  impl->rateOut = rateOut;
  return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, std::move(impl)));
}

void AudioConverter::reset() { impl_->reset(); }

bool AudioConverter::convert(const AudioBuffer& input, AudioBuffer& output, InputEnd end, std::string& error) {
  if (input.format() != from_) {
    error = "input buffer format " + input.format().description() + " is not " + from_.description();
    return false;
  }
  if (output.format() != to_) {
    error = "output buffer format " + output.format().description() + " is not " + to_.description();
    return false;
  }
  Impl& m = *impl_;
  try {
    if (m.decimator) {
      const std::uint32_t made = m.decimator->process(input, output.data(0), output.frameCapacity());
      if (end == InputEnd::kEndOfStream) m.decimator->reset();
      output.setFrameLength(made);
      return true;
    }
    // The input as one interleaved run, kept frames first. Interleaved input without kept
    // frames is read where it lies.
    const std::uint32_t frames = input.frameLength();
    const std::uint8_t* src = input.data(0);
    std::uint64_t available = frames;
    if (!m.pending.empty() || !isInterleavedLayout(from_)) {
      const std::size_t kept = m.pending.size();
      m.source.resize(kept + std::size_t{frames} * m.inFrameBytes);
      if (kept > 0) std::memcpy(m.source.data(), m.pending.data(), kept);
      std::uint8_t* dst = m.source.data() + kept;
      if (isInterleavedLayout(from_)) {
        std::memcpy(dst, input.data(0), std::size_t{frames} * m.inFrameBytes);
      } else {
        const void* planes[MA_MAX_CHANNELS];
        for (std::uint32_t c = 0; c < from_.channels; ++c) planes[c] = input.data(c);
        ma_interleave_pcm_frames(maFormat(from_.type), from_.channels, frames, planes, dst);
      }
      src = m.source.data();
      available = kept / m.inFrameBytes + frames;
      m.pending.clear();
    }

    const bool directOut = isInterleavedLayout(to_);
    const std::uint64_t room = output.frameCapacity();
    if (!directOut) m.target.resize(std::size_t{output.frameCapacity()} * m.outFrameBytes);
    std::uint8_t* out = directOut ? output.data(0) : m.target.data();

    ma_uint64 taken = available;
    ma_uint64 made = room;
    if (ma_data_converter_process_pcm_frames(&m.converter, src, &taken, out, &made) != MA_SUCCESS) {
      error = "audio conversion failed";
      return false;
    }
    m.framesIn += taken;
    m.framesOut += made;

    if (end == InputEnd::kNoDataNow) {
      if (taken < available) {
        const std::uint8_t* rest = src + taken * m.inFrameBytes;
        m.pending.assign(rest, rest + (available - taken) * m.inFrameBytes);
      }
    } else {
      // Drain the filter with silence until the output covers the input's duration.
      const std::uint64_t expected = m.expectedOut();
      std::uint64_t wanted = expected > m.framesOut ? made + (expected - m.framesOut) : made;
      if (wanted > room) wanted = room;
      if (made < wanted) {
        const std::uint64_t latency = ma_data_converter_get_input_latency(&m.converter) + 2;
        const std::vector<std::uint8_t> silence(latency * m.inFrameBytes, 0);  // 0 is silence in s16 and f32
        ma_uint64 zeros = latency;
        ma_uint64 more = wanted - made;
        if (ma_data_converter_process_pcm_frames(&m.converter, silence.data(), &zeros, out + made * m.outFrameBytes,
                                                 &more) == MA_SUCCESS) {
          made += more;
        }
      }
      m.reset();
    }

    if (!directOut) {
      void* planes[MA_MAX_CHANNELS];
      for (std::uint32_t c = 0; c < to_.channels; ++c) planes[c] = output.data(c);
      ma_deinterleave_pcm_frames(maFormat(to_.type), to_.channels, made, m.target.data(), planes);
    }
    output.setFrameLength(static_cast<std::uint32_t>(made));
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
}

}  // namespace helper_io
