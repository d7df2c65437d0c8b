/*
 * Stands in for the system behind the helper: each fake keeps its state in memory, can be told to
 * fail or answer in a set way, and records what it was asked. Handlers the helper installs are
 * called directly by the send functions, by read() or by the microphone's timer. The microphone
 * feeds WAV samples to its tap in step with the loop's clock. TestPlatform builds the set, gives
 * ownership to platform and keeps plain pointers for the tests.
 */
#include "tests/qv-hotkey/doubles/test-platform.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "protocol/wav-reader.h"

namespace qv_hotkey {

// ---- Hot keys and monitor ----

bool FakeHotKeys::installHandler(Handler handler) {
  if (failHandler_) return false;
  handler_ = std::move(handler);
  return true;
}

std::int32_t FakeHotKeys::registerKey(int id, std::uint32_t code, std::uint32_t modifiers) {
  if (failStatus_ != 0) {
    const std::int32_t status = failStatus_;
    // The failure is used up by one call, and the table is left as it was; a key already held
    // under this id stays.
    failStatus_ = 0;
    return status;
  }
  keys_[id] = {code, modifiers};
  return 0;
}

void FakeHotKeys::unregisterKey(int id) { keys_.erase(id); }

bool FakeHotKeys::send(std::uint32_t code, std::uint32_t modifiers, bool pressed) {
  for (const auto& [id, key] : keys_) {
    if (key.first == code && key.second == modifiers) {
      // Returning straight after the call means the handler may register or unregister keys
      // without the loop walking a changed table. A match counts as delivered even when no handler
      // is installed.
      if (handler_) handler_(id, pressed);
      return true;
    }
  }
  return false;
}

std::optional<int> FakeMonitor::add(std::uint64_t mask, Handler handler) {
  if (failAdd_) return std::nullopt;
  handler_ = std::move(handler);
  mask_ = mask;
  return ++token_;
}

void FakeMonitor::remove(int token) {
  // Each add gives a new token, so a late remove with an old one cannot take away the current
  // handler.
  if (token == token_) handler_ = nullptr;
}

bool FakeMonitor::send(const MonitorEvent& event) {
  // The range check keeps the shift defined for 64 bits. Type 12, for example, needs bit 4096 in
  // the mask.
  if (!handler_ || event.type < 0 || event.type > 63 || !(mask_ & (std::uint64_t{1} << event.type))) return false;
  // A copy is called because the handler may remove itself, which would destroy the function while
  // it runs.
  Handler handler = handler_;
  handler(event);
  return true;
}

// ---- Pasteboard and keystrokes ----

void FakePasteboard::setString(const std::string& text) {
  items_.clear();
  items_.push_back({{{kStringType, text}}});
  // Only text set through setString() reports its reads; write() clears this mark.
  ownText_ = true;
}

bool FakePasteboard::write(const std::vector<PasteboardItem>& items) {
  if (failWrites_) return false;
  items_ = items;
  ownText_ = false;
  return true;
}

std::vector<PasteboardItem> FakePasteboard::read() {
  if (ownText_ && fetchHandler_) {
    // The handler runs before the items are returned, so changes it makes to the pasteboard show
    // up in this same read. It is copied because it may replace itself.
    Block handler = fetchHandler_;
    handler();
  }
  return items_;
}

bool FakeKeystrokes::postPaste() {
  if (fail_) return false;
  log_.push_back("cmd+v");
  return true;
}

// ---- Permissions ----

void FakePermissions::requestMic(std::function<void(bool granted)> done) {
  if (!micAnswer_) {
    unanswered_.push_back(std::move(done));
    return;
  }
  // The status is stored before the callback, which may read it again straight away.
  mic_ = *micAnswer_;
  done(mic_ == kMicAuthorized);
}

bool FakePermissions::accessibilityTrusted(bool prompt) {
  prompts_.push_back(prompt);
  return accessibility_;
}

bool FakePermissions::requestPostEvent() {
  // A refusal does not take back a permission already granted.
  if (postEventAnswer_) postEvent_ = true;
  return postEvent_;
}

bool FakePermissions::openUrl(const std::string& url) {
  opened_.push_back(url);
  return openResult_;
}

// ---- Microphone ----

std::optional<WavData> readWav(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const protocol::WavLayout layout = protocol::walk_wav(p, bytes.size());
  const std::uint16_t channels = layout.channels, bits = layout.bits;
  const bool pcm16 = layout.format_tag == protocol::kWavPcm && bits == 16;
  const bool float32 = layout.format_tag == protocol::kWavFloat && bits == 32;
  const bool usable = channels != 0 && layout.sample_rate != 0 && (pcm16 || float32);
  // Only 16-bit integer and 32-bit float samples pass. Refusing zero channels here also keeps the
  // division by frameBytes below from dividing by zero.
  if (layout.status != protocol::WavStatus::kOk || !usable) return std::nullopt;
  const std::uint8_t* data = p + layout.data_offset;
  WavData wav;
  wav.sampleRate = layout.sample_rate;
  wav.channels.assign(channels, {});
  const std::size_t frameBytes = std::size_t{channels} * (bits / 8);
  // An incomplete last frame is dropped: in 16-bit stereo a frame has 4 bytes, so 4003 bytes give
  // 1000 frames.
  const std::size_t frames = static_cast<std::size_t>(layout.data_size) / frameBytes;
  for (auto& c : wav.channels) c.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      // Channels are interleaved. In 16-bit stereo, frame 10 of channel 1 starts at byte 10 * 4 +
      // 2 = 42.
      const std::uint8_t* s = data + f * frameBytes + c * (bits / 8);
      wav.channels[c][f] = pcm16 ? protocol::wav_i16(s) / 32768.0f : protocol::wav_f32(s);
    }
  }
  return wav;
}

namespace {

// Plays the WAV into the tap, one buffer each time the loop's clock has moved on by a
// buffer's length, on an audio thread of its own.
class FakeInput : public AudioInput {
 public:
  FakeInput(MainLoop& loop, std::shared_ptr<const WavData> wav, std::string startError)
      : loop_(loop), wav_(std::move(wav)), startError_(std::move(startError)) {}
  ~FakeInput() override { stop(); }

  helper_io::AudioFormat inputFormat() override {
    // A sample rate of 0 is how a missing input shows itself to the caller.
    if (!wav_) return helper_io::AudioFormat::float32(0, 1);
    return helper_io::AudioFormat::float32(wav_->sampleRate, static_cast<std::uint32_t>(wav_->channels.size()));
  }
  void installTap(std::uint32_t frames, TapBlock block) override {
    frames_ = frames;
    tap_ = std::move(block);
  }
  bool prepare() override { return true; }
  bool start(std::string& error) override {
    if (!startError_.empty()) {
      error = startError_;
      return false;
    }
    // A second start must not set up a second timer, which would play at double speed. position_
    // is kept, so starting after a pause goes on where playback stopped.
    if (!timer_ && wav_) next();
    return true;
  }
  void pause() override {
    if (timer_) loop_.cancel(*timer_);
    timer_.reset();
  }
  void stop() override {
    // The timer goes first so no new buffer is delivered; the empty sync then waits for work still
    // on the audio thread before it is dropped.
    pause();
    if (thread_) {
      thread_->sync([] {});
      thread_.reset();
    }
  }

 private:
  void next() {
    // 2048 frames at 16000 Hz make 128 ms between buffers.
    const double ms = frames_ * 1000.0 / wav_->sampleRate;
    timer_ = loop_.schedule(ms, [this] {
      // This timer has fired, so its id is cleared before deliver() sets the next one. Once the
      // recording has run out, it stays empty.
      timer_.reset();
      deliver();
    });
  }
  void deliver() {
    const std::size_t total = wav_->channels[0].size();
    if (position_ >= total) return;  // the recording has run out: silence from here on
    const auto format = inputFormat();
    auto buffer = helper_io::AudioBuffer::make(format, frames_);
    if (!buffer) return;
    // The last buffer may be short: 16000 samples in buffers of 2048 give seven full ones and one
    // of 1664, whose frame length is set to match.
    const std::size_t n = total - position_ < frames_ ? total - position_ : frames_;
    for (std::uint32_t c = 0; c < format.channels; ++c) {
      std::memcpy(buffer->floatData(c), wav_->channels[c].data() + position_, n * sizeof(float));
    }
    buffer->setFrameLength(static_cast<std::uint32_t>(n));
    position_ += n;
    if (!thread_) thread_ = std::make_unique<helper_io::SerialQueue>("fake-audio");
    // Waits for the audio thread, so a test that moved the clock finds the buffer used.
    thread_->sync([this, &buffer] {
      if (tap_) tap_(*buffer);
    });
    next();
  }

  MainLoop& loop_;
  std::shared_ptr<const WavData> wav_;
  std::string startError_;
  std::uint32_t frames_ = 2048;
  TapBlock tap_;
  std::optional<TimerId> timer_;
  std::size_t position_ = 0;
  std::unique_ptr<helper_io::SerialQueue> thread_;
};

}  // namespace

FakeAudio::FakeAudio(MainLoop& loop, std::string spec) : loop_(loop), spec_(std::move(spec)) {
  if (spec_ != "none" && spec_.rfind("error:", 0) != 0) {
    // A file that cannot be read or used leaves wav_ empty, which then behaves like "none".
    if (auto wav = readWav(spec_)) wav_ = std::make_shared<const WavData>(std::move(*wav));
  }
}

std::unique_ptr<AudioInput> FakeAudio::makeInput() {
  if (spec_.rfind("error:", 0) == 0) {
    // A working input whose start fails: one second of silence at 16 kHz as its format.
    auto silent = std::make_shared<WavData>();
    silent->sampleRate = 16000;
    silent->channels.assign(1, std::vector<float>(16000, 0.0f));
    // Skips the six characters of "error:", so "error:busy" fails to start with "busy".
    return std::make_unique<FakeInput>(loop_, silent, spec_.substr(6));
  }
  // Inputs share the samples but each has its own position, so a new input plays from the
  // beginning.
  return std::make_unique<FakeInput>(loop_, wav_, "");
}

TestPlatform::TestPlatform(MainLoop& loop, const std::string& micSpec) {
  platform.loop = &loop;
  auto keys = std::make_unique<FakeHotKeys>();
  auto mon = std::make_unique<FakeMonitor>();
  auto board = std::make_unique<FakePasteboard>();
  auto strokes = std::make_unique<FakeKeystrokes>();
  auto perms = std::make_unique<FakePermissions>();
  auto mic = std::make_unique<FakeAudio>(loop, micSpec);
  // Taken before the moves below, which empty these locals. The objects keep their addresses, so
  // the pointers hold for as long as platform owns them.
  hotKeys = keys.get();
  monitor = mon.get();
  pasteboard = board.get();
  keystrokes = strokes.get();
  permissions = perms.get();
  audio = mic.get();
  platform.hotKeys = std::move(keys);
  platform.monitor = std::move(mon);
  platform.pasteboard = std::move(board);
  platform.keystrokes = std::move(strokes);
  platform.permissions = std::move(perms);
  platform.audio = std::move(mic);
}

}  // namespace qv_hotkey
