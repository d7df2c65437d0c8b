// Audio files as qv-speech reads them from "audioPath": the header walk, the samples read
// in pieces and their conversion to the recognizer's 16 kHz mono.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qv-speech/modules.h"
#include "qv-speech/speech-services.h"

namespace {

// Checks what it is fed and keeps nothing.
class CheckingRecognizer final : public qv_speech::Recognizer {
 public:
  void setContext(const std::vector<std::string>&) override {}
  std::optional<qv_speech::AudioFormat> bestFormat() override { return qv_speech::AudioFormat::int16(16000, 1); }
  void begin() override {}
  void feed(const qv_speech::AudioBuffer& buffer, const std::atomic<bool>&, const qv_speech::ResultSink&) override {
    if (buffer.format() != qv_speech::AudioFormat::int16(16000, 1) || buffer.frameLength() == 0 ||
        buffer.frameLength() > buffer.frameCapacity()) {
      __builtin_trap();
    }
  }
  void finish(const qv_speech::ResultSink&) override {}
};

// Converting files that last longer than this takes too long per input; their samples are
// only read.
constexpr double kConvertedSecondsAtMost = 60.0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("fuzz-audio", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    qv_speech::AudioFile file(path);
    if (static_cast<double>(file.length()) / file.sampleRate() <= kConvertedSecondsAtMost) {
      const auto module = qv_speech::makeTranscriberModule("transcriber", {"en_US"}, false);
      qv_speech::SpeechAnalyzer analyzer({module}, std::make_unique<CheckingRecognizer>());
      analyzer.analyzeSequence(file);
    } else {
      const std::uint32_t frames = 65536 / file.format().bytesPerFrame();
      auto piece = qv_speech::AudioBuffer::make(file.format(), frames > 0 ? frames : 1);
      if (!piece) __builtin_trap();
      std::uint64_t read = 0;
      while (const std::uint32_t n = file.read(*piece)) read += n;
      if (read != file.length()) __builtin_trap();
    }
  } catch (const qv_speech::HelperError&) {
    // Refused: the expected end for most inputs.
  }
  ::close(fd);
  return 0;
}
