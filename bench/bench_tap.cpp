// qv-tap's work per second of captured audio: 48 kHz stereo float buffers of 20 ms
// (what the PulseAudio backend delivers) through the capture object into chunk lines
// written to /dev/null, and the format conversion alone.
//
//   qv-bench --benchmark_filter=Tap
//
// Counter core_share = CPU seconds per second of audio, the share of one core that
// the capture costs (goal: well under 0.01).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "helper-io/audio-converter.h"
#include "helper-io/audio.h"
#include "helper-io/lines.h"
#include "qv-tap/tap.h"
#include "tests/qv-tap/doubles/fake-capture.h"

namespace {

using helper_io::AudioBuffer;
using helper_io::AudioFormat;

constexpr std::uint32_t kFrames = 960;  // 20 ms at 48 kHz
constexpr int kBuffersPerSecond = 50;

std::vector<AudioBuffer> oneSecond() {
  std::vector<AudioBuffer> buffers;
  std::uint32_t n = 0;
  for (int b = 0; b < kBuffersPerSecond; ++b) {
    AudioBuffer buffer = *AudioBuffer::make(AudioFormat::float32(48000, 2, true), kFrames);
    buffer.setFrameLength(kFrames);
    float* data = buffer.floatData(0);
    for (std::uint32_t i = 0; i < kFrames; ++i, ++n) {
      const float v = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * n / 48000.0f) +
                      0.1f * std::sin(2.0f * 3.14159265f * 3100.0f * n / 48000.0f);
      data[2 * i] = v;
      data[2 * i + 1] = -v;
    }
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

void BM_TapCaptureSecond(benchmark::State& state) {
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  helper_io::configure({"qv-tap", "", sink, sink});
  qv_tap::FakeSettings settings;
  settings.manual = true;
  qv_tap::FakeCapture backend(settings, oneSecond());
  qv_tap::Tap tap(backend);
  tap.startStream();
  for (auto _ : state) {
    // The double hands each buffer over once per start: restart every second.
    backend.deliver(kBuffersPerSecond);
    state.PauseTiming();
    tap.stopStream();
    tap.startStream();
    state.ResumeTiming();
  }
  tap.stopStream();
  helper_io::configure({"qv-tap", "", 1, 2});
  ::close(sink);
  state.counters["core_share"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TapCaptureSecond)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_TapConvertSecond(benchmark::State& state) {
  const auto buffers = oneSecond();
  auto converter = helper_io::AudioConverter::make(buffers[0].format(), AudioFormat::int16(16000, 1, true));
  AudioBuffer out = *AudioBuffer::make(AudioFormat::int16(16000, 1, true), kFrames / 3 + 64);
  std::string error;
  for (auto _ : state) {
    for (const auto& b : buffers) {
      converter->convert(b, out, helper_io::AudioConverter::InputEnd::kNoDataNow, error);
      benchmark::DoNotOptimize(out.data(0));
    }
  }
  state.counters["core_share"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TapConvertSecond)->Unit(benchmark::kMillisecond);

}  // namespace
