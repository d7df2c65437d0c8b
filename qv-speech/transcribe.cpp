// One-shot transcription: "transcribe", and every request without a string "op".
#include "core/sotto-utils/string-utils.h"
#include "helper-io/lines.h"
#include "protocol/request-fields.h"
#include "qv-speech/dispatcher.h"
#include "qv-speech/modules.h"
#include "qv-speech/pcm-audio.h"
#include "qv-speech/result-collector.h"
#include "qv-speech/transcript-text.h"

namespace qv_speech {

namespace {

// What the collector gathers for the handler.
struct Gathered {
  std::vector<Piece> finals;
  std::string volatileText;
};

// With finals "Good" and "morning" and volatile "ev" this gives "Good morning ev". Trimming
// removes the joining space when either side is empty.
std::string joinedPartial(const std::vector<Piece>& finals, const std::string& volatileText) {
  std::string text;
  for (std::size_t i = 0; i < finals.size(); ++i) {
    if (i > 0) text += ' ';
    text += finals[i].text;
  }
  return std::string(trim_blanks(text + " " + volatileText, Blanks::kSpacesAndLines));
}

}  // namespace

void SpeechHelper::handleTranscribe(const json& request, const json& id) {
  const double start = clock_.nowMs();
  const std::string* modeText = protocol::string_field(request, "mode");
  const std::string mode = modeText ? *modeText : "dictation";
  const std::string* engineText = protocol::string_field(request, "engine");
  const std::string engine = engineText ? *engineText : "transcriber";
  const bool* streamFlag = protocol::bool_field(request, "stream");
  // A boolean "stream" overrides the mode: dictation with "stream" false sends no partials, and
  // another mode sends them only with "stream" true. The module and the callback below both follow
  // this flag.
  const bool partials = streamFlag ? *streamFlag : mode == "dictation";
  const std::string* localeText = protocol::string_field(request, "locale");
  const Locale locale{localeText ? *localeText : "en_US"};
  const std::vector<std::string> words = contextualWords(request);

  const ModulePtr module = makeTranscriberModule(engine, locale, partials);
  AssetInventory& assets = backend_->assets();
  AssetStatus status = assets.status({module});
  const bool* autoInstall = protocol::bool_field(request, "autoInstall");
  // Installation needs both an asset that is supported but not installed and an explicit
  // "autoInstall" of true; otherwise the status check below refuses the request.
  if (status == AssetStatus::kSupported && autoInstall && *autoInstall) {
    try {
      handleInstall(locale, {module}, id);
    } catch (const std::exception& error) {
      sink_.error(id, "asset-install-failed", {{"detail", errorDetail(error)}});
      return;
    }
    // Asked again because the check below must judge the state after the installation, not the one
    // before it.
    status = assets.status({module});
  }
  if (status != AssetStatus::kInstalled) {
    sink_.error(id, "asset-not-installed", {{"status", assetStatusName(status)}, {"locale", locale.identifier}});
    return;
  }

  SpeechAnalyzer analyzer({module}, backend_->makeRecognizer({module}));
  if (!words.empty()) {
    try {
      analyzer.setContext(words);
    } catch (const std::exception& error) {
      sink_.error(id, "context-failed", {{"detail", errorDetail(error)}});
      return;
    }
  }

  // Declared before the collector, whose callback refers to it: locals are destroyed in reverse
  // order, so the collector goes first.
  Gathered gathered;
  std::unique_ptr<ResultCollector> collector = startResultCollector(module, [&](const Piece& piece) {
    if (piece.isFinal) {
      gathered.finals.push_back(piece);
      gathered.volatileText.clear();
    } else {
      gathered.volatileText = piece.text;
    }
    // Pieces are gathered even without partials, since the final reply is built from them.
    if (partials) sink_.line({{"id", id}, {"partial", joinedPartial(gathered.finals, gathered.volatileText)}});
  });

  try {
    // When a request carries both sources, the file wins and "pcm16" is ignored.
    if (const std::string* path = protocol::string_field(request, "audioPath")) {
      AudioFile file(*path);
      const std::optional<double> last = analyzer.analyzeSequence(file);
      // Without a last time from the analyzer, the file's length is the end: 32000 frames at 16000
      // Hz give 2.0 seconds.
      analyzer.finalizeAndFinish(last ? *last : static_cast<double>(file.length()) / file.sampleRate());
    } else if (const std::string* pcm16 = protocol::string_field(request, "pcm16")) {
      double rate = 16000.0;
      protocol::number_field(request, "sampleRate", rate);
      const std::int64_t channels = channelCount(request);
      AudioBuffer buffer = pcm16Buffer(*pcm16, rate, channels);
      // The buffer's own format is the fallback, so it has to be read before the buffer is moved
      // into the conversion.
      const AudioFormat format = analyzer.bestAvailableAudioFormat().value_or(buffer.format());
      AudioBuffer converted = convertBuffer(std::move(buffer), format);
      auto input = std::make_shared<AnalyzerInputStream>();
      analyzer.start(input);
      input->yield(std::move(converted));
      // The whole clip is one buffer, and the input must be closed before the next call, which
      // runs through to the end of the input.
      input->finish();
      analyzer.finalizeAndFinishThroughEndOfInput();
    } else {
      // Thrown rather than answered here so that the catch below also cancels the collector; the
      // host sees "transcription-failed" with this text as detail.
      throw HelperError("request needs audioPath or pcm16");
    }
    // The callback fills gathered while results arrive, so it is read only after this wait.
    collector->await(clock_, settings_.resultTimeoutMs);
  } catch (const std::exception& error) {
    collector->cancel();
    sink_.error(id, "transcription-failed", {{"detail", errorDetail(error)}});
    return;
  }

  const Transcript transcript = assembleTranscript(gathered.finals, gathered.volatileText);
  sink_.line({{"id", id},
              {"text", transcript.text},
              {"segments", transcript.segments},
              {"ms", helper_io::wholeMs(clock_.nowMs() - start)},
              {"engine", engine},
              {"locale", locale.identifier}});
}

}  // namespace qv_speech
