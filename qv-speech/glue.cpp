/*
 * Turns request fields into analyzer inputs and analyzer results back into reply text. Audio
 * passes from base64 through a checked 16-bit buffer to a converted one, and every refusal on that
 * path is a HelperError whose description names the cause. Results travel the other way: a
 * collector thread pulls them from the module and passes them on as pieces, from which the
 * transcript is later put together. The collector shares its cancel flag and its end state with
 * the calling thread under two separate mutexes, so that a slow callback never blocks the reading
 * of the end state.
 */
#include "qv-speech/glue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/sotto-utils/string-utils.h"
#include "helper-io/lines.h"
#include "protocol/base64.h"
#include "protocol/request-fields.h"

namespace qv_speech {

// Shortest digits that read back as the same double, laid out as the debug lines print
// seconds: plain decimals with at least one fractional digit ("10.0", "0.0001",
// "123456.789") from 1e-4 up to 2^53, exponent form ("1e-05", "1.5e+20") outside.
std::string secondsText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero is below 1e-4 and would otherwise come out in exponent form, as "0e+00".
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char text[40];
  for (int precision = 0; precision <= 16; ++precision) {
    // Tries 1 to 17 significant digits and stops at the first text that reads back equal; 17 are
    // enough for any double. For 0.25 the first try, "2e-01", reads back as 0.2, and the second,
    // "2.5e-01", matches.
    std::snprintf(text, sizeof text, "%.*e", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  const std::string scientific = text;  // "-d.ddde+XX"
  const std::size_t e = scientific.find('e');
  const bool negative = scientific[0] == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-4 || magnitude > 9007199254740992.0) {
    std::string out = negative ? "-" : "";
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    return out + tail;
  }
  std::string whole, fraction;
  if (exponent < 0) {
    whole = "0";
    // The exponent counts the places to the first digit, so one zero fewer goes in front: 0.0001
    // has digits "1" and exponent -4, which gives three zeros and "0.0001".
    fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // Number of digits before the decimal point. 123456.789 has exponent 5, so six digits are
    // whole and "789" is the fraction; 10.0 has the single digit "1" and is padded to "10".
    const std::size_t point = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= point) {
      whole = digits + std::string(point - digits.size(), '0');
    } else {
      whole = digits.substr(0, point);
      fraction = digits.substr(point);
    }
  }
  if (fraction.empty()) fraction = "0";
  return (negative ? "-" : "") + whole + "." + fraction;
}

double roundMs(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

std::string assetStatusName(AssetStatus status) {
  switch (status) {
    case AssetStatus::kUnsupported:
      return "unsupported";
    case AssetStatus::kSupported:
      return "supported";
    case AssetStatus::kDownloading:
      return "downloading";
    case AssetStatus::kInstalled:
      return "installed";
    default:
      return "unknown";
  }
}

ModulePtr makeTranscriberModule(const std::string& engine, const Locale& locale, bool volatileResults) {
  const ModuleKind kind = engine == "transcriber" ? ModuleKind::kSpeechTranscriber : ModuleKind::kDictationTranscriber;
  return std::make_shared<TranscriberModule>(kind, locale, volatileResults);
}

// The label reads module_, not the parameter, which has been moved from by then. The thread starts
// in the body, once every member it uses has been initialised.
ResultCollector::ResultCollector(ModulePtr module, Callback callback)
    : module_(std::move(module)),
      callback_(std::move(callback)),
      label_(module_->kind() == ModuleKind::kSpeechTranscriber ? "transcriber final=" : "dictation final=") {
  thread_ = std::thread([this] { run(); });
}

// Cancelling comes first because it ends the results; a bare join would wait for as long as the
// analyzer leaves them open.
ResultCollector::~ResultCollector() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void ResultCollector::run() {
  std::string error;
  try {
    while (std::optional<ModuleResult> result = module_->results().next()) {
      // Recognised text never goes to the debug output: only its length does.
      helper_io::debugLog(label_ + (result->isFinal ? "true" : "false") + " range=" + secondsText(result->start) + ".." +
                          secondsText(result->end) + " fin=" + secondsText(result->finalizationTime) +
                          " chars=" + std::to_string(result->text.size()));
      const Piece piece{result->text, result->start, result->end, result->isFinal};
      // The lock covers both the check and the callback, so cancel() waits for a callback in
      // progress and none can start after it. For the same reason a callback must not call
      // cancel() on its own collector: the mutex is not recursive.
      std::lock_guard<std::mutex> hold(callbackMutex_);
      if (cancelled_) break;
      callback_(piece);
    }
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  // Reached at the end of the results, after a cancel and after a caught error alike; await()
  // would otherwise wait forever for done_.
  std::lock_guard<std::mutex> hold(stateMutex_);
  done_ = true;
  error_ = error;
  doneChanged_.notify_all();
}

void ResultCollector::cancel() {
  {
    std::lock_guard<std::mutex> hold(callbackMutex_);
    cancelled_ = true;
  }
  // Wakes the thread if it still waits for results: their end is not awaited any more.
  module_->results().end();
}

// A timeout throws but leaves the collector running, so its callback can still be called until
// cancel() or the destructor stops it.
void ResultCollector::await(const Clock& clock, double timeoutMs) {
  if (!module_->results().waitForEnd(clock, timeoutMs)) {
    throw HelperError("the speech analyzer did not report the end of its results");
  }
  std::unique_lock<std::mutex> hold(stateMutex_);
  doneChanged_.wait(hold, [this] { return done_; });
  if (!error_.empty()) throw HelperError(error_);
}

std::unique_ptr<ResultCollector> startResultCollector(const ModulePtr& module, ResultCollector::Callback callback) {
  return std::make_unique<ResultCollector>(module, std::move(callback));
}

std::int64_t channelCount(const json& request) {
  std::int64_t channels = 1;
  if (protocol::integer_field(request, "channels", channels)) return channels;
  double fractional = 0.0;
  return protocol::number_field(request, "channels", fractional) ? 0 : 1;
}

AudioBuffer pcm16Buffer(const std::string& base64, double sampleRate, std::int64_t channels) {
  std::vector<std::uint8_t> bytes;
  if (!protocol::base64_decode_strict(base64, bytes)) throw HelperError("pcm16 is not base64");
  // Checked before the cast below, which would wrap: 4294967298 channels would turn into 2.
  if (channels <= 0 || channels > std::numeric_limits<std::uint32_t>::max()) throw HelperError("bad pcm format");
  const AudioFormat format = AudioFormat::int16(sampleRate, static_cast<std::uint32_t>(channels));
  if (!format.valid()) throw HelperError("bad pcm format");
  const std::uint64_t frameBytes = 2 * static_cast<std::uint64_t>(channels);
  // The division drops an incomplete last frame: 7 bytes of stereo, at 4 bytes a frame, give one
  // frame and leave 3 bytes unused.
  const std::uint64_t frames = bytes.size() / frameBytes;
  if (frames == 0 || frames > std::numeric_limits<std::uint32_t>::max()) throw HelperError("pcm16 is empty");
  std::optional<AudioBuffer> buffer = AudioBuffer::make(format, static_cast<std::uint32_t>(frames));
  if (!buffer) throw HelperError("pcm16 is empty");
  buffer->setFrameLength(static_cast<std::uint32_t>(frames));
  // Interleaved samples lie in one block, so a single copy serves all channels. The bytes are not
  // swapped, which relies on a little-endian machine.
  std::memcpy(buffer->data(0), bytes.data(), frames * frameBytes);
  return std::move(*buffer);
}

AudioBuffer convertBuffer(AudioBuffer buffer, const AudioFormat& target) {
  const AudioFormat& source = buffer.format();
  if (source == target) return buffer;
  std::unique_ptr<helper_io::AudioConverter> converter = helper_io::AudioConverter::make(source, target);
  if (!converter) throw HelperError("no converter " + source.description() + " -> " + target.description());
  const std::optional<std::uint32_t> capacity =
      helper_io::convertedCapacity(buffer.frameLength(), source.sampleRate, target.sampleRate);
  // A payload whose rate is far below the target's would ask for an enormous buffer:
  // more than four hours of output is refused like a buffer that cannot be made.
  if (!capacity || static_cast<double>(*capacity) > target.sampleRate * kMaxConvertedSeconds) {
    throw HelperError("no output buffer");
  }
  std::optional<AudioBuffer> out = AudioBuffer::make(target, *capacity);
  if (!out) throw HelperError("no output buffer");
  std::string error;
  // The converter lives for this call only, so the input is marked as the end of its stream; no
  // conversion state passes from one buffer to the next.
  if (!converter->convert(buffer, *out, helper_io::AudioConverter::InputEnd::kEndOfStream, error)) {
    throw HelperError(error.empty() ? "audio conversion failed" : error);
  }
  return std::move(*out);
}

Transcript assembleTranscript(const std::vector<Piece>& finals, const std::string& volatileText) {
  std::vector<Piece> fallback;
  const std::vector<Piece>* pieces = &finals;
  if (finals.empty()) {
    if (trim_blanks(volatileText, Blanks::kSpaces).empty()) return Transcript{};
    // Volatile text stands in as a single piece without known times, so its segment runs from 0.0
    // to 0.0.
    fallback.push_back(Piece{volatileText, 0.0, 0.0, true});
    pieces = &fallback;
  }
  Transcript transcript;
  for (const Piece& piece : *pieces) {
    const std::string text(trim_blanks(piece.text, Blanks::kSpacesAndLines));
    if (!text.empty()) {
      if (!transcript.text.empty()) transcript.text += ' ';
      transcript.text += text;
    }
    // A piece that is blank after trimming adds nothing to the text, not even a space, but still
    // gets a segment.
    transcript.segments.push_back({{"t0", roundMs(piece.start)}, {"t1", roundMs(piece.end)}, {"text", text}});
  }
  return transcript;
}

std::vector<std::string> contextualWords(const json& request) {
  const auto words = request.find("words");
  if (words != request.end() && words->is_array() && !words->empty()) {
    bool allStrings = true;
    for (const json& word : *words) allStrings = allStrings && word.is_string();
    // A single entry that is not a string discards the whole list, and the prompt is used instead.
    if (allStrings) return words->get<std::vector<std::string>>();
  }
  std::vector<std::string> out;
  const std::string* prompt = protocol::string_field(request, "prompt");
  if (!prompt) return out;
  // A carriage return and a line feed together form one character, which is no
  // separator.
  std::size_t start = 0;
  while (start <= prompt->size()) {
    std::size_t cut = prompt->find_first_of(",\n", start);
    // "a, b\r\nc" is cut at the comma only and gives "a" and "b\r\nc".
    while (cut != std::string::npos && (*prompt)[cut] == '\n' && cut > 0 && (*prompt)[cut - 1] == '\r') {
      cut = prompt->find_first_of(",\n", cut + 1);
    }
    if (cut == std::string::npos) cut = prompt->size();
    const std::string piece(trim_blanks(std::string_view(*prompt).substr(start, cut - start), Blanks::kSpaces));
    if (!piece.empty()) out.push_back(piece);
    // When no separator was left, cut is the prompt's size and this step ends the loop. After a
    // trailing separator one more round finds an empty piece, which is skipped.
    start = cut + 1;
  }
  return out;
}

}  // namespace qv_speech
