// Streaming sessions: "stream", "chunk", "end" and "cancel".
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

// Reads the key the same way lookupSession does, so an error event names the stream exactly as it
// was looked up. A request without "stream" gives an empty string.
std::string streamText(const json& request) {
  const auto it = request.find("stream");
  return it == request.end() ? std::string() : keyText(*it);
}

json errorEvent(const std::string& code, const std::string& stream) {
  return {{"event", "error"}, {"error", code}, {"stream", stream}};
}

}  // namespace

// Every check that can refuse the request comes before the session enters streams_ and is counted,
// so an early return has nothing to undo.
void SpeechHelper::handleStreamOpen(const json& request, const json& id) {
  const std::string key = keyText(id);
  if (streams_.count(key) > 0) {
    sink_.error(id, "busy", {{"detail", "stream " + key + " is already open"}});
    return;
  }
  // This counts more than streams_ holds: "end" and "cancel" drop the map entry at once, but the
  // slot stays taken until releaseSession has destroyed the analyzer.
  if (liveStreams_.load(std::memory_order_acquire) >= kMaxStreams) {
    sink_.error(id, "busy",
                {{"detail", "at most " + std::to_string(kMaxStreams) + " streams may be open or finishing at once"}});
    return;
  }
  const std::string* engineText = protocol::string_field(request, "engine");
  const std::string engine = engineText ? *engineText : "transcriber";
  const std::string* localeText = protocol::string_field(request, "locale");
  const Locale locale{localeText ? *localeText : "en_US"};
  const std::vector<std::string> words = contextualWords(request);
  double rate = 16000.0;
  protocol::number_field(request, "sampleRate", rate);
  const std::int64_t channels = channelCount(request);

  // A channel count outside 1 to 4294967295 is passed on as 0 instead of being cast, because the
  // cast would wrap: 4294967297 would turn into 1.
  const AudioFormat inFormat =
      AudioFormat::int16(rate, channels > 0 && channels <= 0xFFFFFFFF ? static_cast<std::uint32_t>(channels) : 0u);
  if (!inFormat.valid()) {
    sink_.error(id, "transcription-failed", {{"detail", "bad pcm format"}});
    return;
  }
  const ModulePtr module = makeTranscriberModule(engine, locale, true);
  const AssetStatus status = backend_->assets().status({module});
  // Opening a stream does not install anything, unlike a one-shot transcription with
  // "autoInstall"; whatever is not installed yet is refused.
  if (status != AssetStatus::kInstalled) {
    sink_.error(id, "asset-not-installed", {{"status", assetStatusName(status)}, {"locale", locale.identifier}});
    return;
  }
  auto analyzer = std::make_unique<SpeechAnalyzer>(ModuleList{module}, backend_->makeRecognizer({module}));
  if (!words.empty()) {
    try {
      analyzer->setContext(words);
    } catch (const std::exception& error) {
      sink_.error(id, "context-failed", {{"detail", errorDetail(error)}});
      return;
    }
  }
  // Chunks arrive in inFormat and are converted to this format. Without a preference from the
  // analyzer the two are the same.
  const AudioFormat format = analyzer->bestAvailableAudioFormat().value_or(inFormat);

  auto session = std::make_shared<StreamSession>();
  session->id = id;
  session->key = key;
  session->t0 = clock_.nowMs();
  session->engine = engine;
  session->locale = locale;
  session->module = module;
  session->analyzer = std::move(analyzer);
  session->inFormat = inFormat;
  session->format = format;
  session->cont = std::make_shared<AnalyzerInputStream>();
  // The callback gets a plain pointer because the session owns the collector; a shared pointer
  // held by the callback could keep both alive for good. The session must therefore outlive the
  // collector's callbacks.
  StreamSession* self = session.get();
  // The collector starts before the analyzer so that it is there for the first result. A final
  // piece replaces the volatile text, which is then cleared. With finals "Hello" and "there" and
  // volatile "my fr", the partial is "Hello there my fr".
  session->collector = startResultCollector(module, [this, self](const Piece& piece) {
    if (piece.isFinal) {
      self->finals.push_back(piece);
      self->volatileText.clear();
    } else {
      self->volatileText = piece.text;
    }
    std::string text;
    for (const Piece& final : self->finals) text += final.text + " ";
    sink_.line({{"id", self->id}, {"partial", std::string(trim_blanks(text + self->volatileText, Blanks::kSpacesAndLines))}});
  });
  try {
    session->analyzer->start(session->cont);
  } catch (const std::exception& error) {
    // No later request can reach this session, since it is not in streams_ yet, so it is shut down
    // here. releaseSession must not be called: it would give back a slot that was not taken.
    session->collector->cancel();
    session->cont->finish();
    sink_.error(id, "transcription-failed", {{"detail", errorDetail(error)}});
    return;
  }
  // From here on the session holds a slot, which finishSession or cancelSession gives back once.
  streams_[key] = session;
  liveStreams_.fetch_add(1, std::memory_order_acq_rel);
  sink_.line({{"id", id},
              {"stream", "open"},
              {"sampleRate", format.sampleRate},
              {"ms", helper_io::wholeMs(clock_.nowMs() - session->t0)}});
}

// The caller shares ownership, so the session stays valid after its map entry is erased. A missing
// "stream" and an unknown one both give null.
std::shared_ptr<StreamSession> SpeechHelper::lookupSession(const json& request) {
  const auto it = request.find("stream");
  if (it == request.end()) return nullptr;
  const auto found = streams_.find(keyText(*it));
  return found == streams_.end() ? nullptr : found->second;
}

// An accepted chunk gets no reply. A bad one is reported as an event, and the stream stays open
// for the next.
void SpeechHelper::handleChunk(const json& request) {
  const std::shared_ptr<StreamSession> session = lookupSession(request);
  if (!session) {
    sink_.line(errorEvent("no-stream", streamText(request)));
    return;
  }
  const std::string* pcm16 = protocol::string_field(request, "pcm16");
  if (!pcm16) {
    json event = errorEvent("bad-chunk", session->key);
    event["detail"] = "pcm16 missing";
    sink_.line(event);
    return;
  }
  try {
    AudioBuffer buffer = pcm16Buffer(*pcm16, session->inFormat.sampleRate, session->inFormat.channels);
    AudioBuffer converted = convertBuffer(std::move(buffer), session->format);
    // Read before the buffer is moved away on the next line.
    const std::uint32_t frames = converted.frameLength();
    session->cont->yield(std::move(converted));
    // Counted only after the yield, so a rejected chunk leaves both totals alone. Frames are in
    // the converted format: half a second sent at 48000 Hz and converted to 16000 Hz adds about
    // 8000, not 24000.
    session->chunks += 1;
    session->frames += frames;
  } catch (const std::exception& error) {
    json event = errorEvent("bad-chunk", session->key);
    event["detail"] = errorDetail(error);
    sink_.line(event);
  }
}

void SpeechHelper::handleEnd(const json& request) {
  const std::shared_ptr<StreamSession> session = lookupSession(request);
  if (!session) {
    sink_.line(errorEvent("no-stream", streamText(request)));
    return;
  }
  // Erasing first ensures that a session is ended or cancelled only once: a later chunk, "end" or
  // "cancel" for this key gets "no-stream".
  streams_.erase(session->key);
  const double endReceived = clock_.nowMs();
  session->cont->finish();
  // Finalizing waits for outstanding results, so it runs apart from the request handler. The
  // captured shared pointer keeps the session alive now that the map has let go of it.
  spawn([this, session, endReceived] { finishSession(session, endReceived); });
}

// The analyzer is destroyed before the slot is given back, so a new stream cannot take the slot
// while the old analyzer still exists. The session's analyzer is null afterwards.
void SpeechHelper::releaseSession(StreamSession& session) {
  session.analyzer.reset();
  liveStreams_.fetch_sub(1, std::memory_order_acq_rel);
}

void SpeechHelper::finishSession(const std::shared_ptr<StreamSession>& session, double endReceivedMs) {
  try {
    session->analyzer->finalizeAndFinishThroughEndOfInput();
    // The pieces are read only after this wait, because the last results may still be arriving
    // once the analyzer has finished.
    session->collector->await(clock_, settings_.resultTimeoutMs);
  } catch (const std::exception& error) {
    session->collector->cancel();
    releaseSession(*session);
    sink_.error(session->id, "transcription-failed", {{"detail", errorDetail(error)}});
    return;
  }
  // The slot is free before the reply goes out, here and on failure, so a host that answers the
  // reply with a new stream is not refused because of this one.
  releaseSession(*session);
  const Transcript transcript = assembleTranscript(session->finals, session->volatileText);
  // Opened at 1000 ms, ended at 6000 and finished at 6300, a stream reports 300 here and 5300 as
  // the total.
  const double ms = clock_.nowMs() - endReceivedMs;
  const double totalMs = clock_.nowMs() - session->t0;
  sink_.line({{"id", session->id},
              {"text", transcript.text},
              {"segments", transcript.segments},
              {"ms", helper_io::wholeMs(ms)},
              {"totalMs", helper_io::wholeMs(totalMs)},
              {"seconds", helper_io::round3(static_cast<double>(session->frames) / session->format.sampleRate)},
              {"chunks", session->chunks},
              {"engine", session->engine},
              {"locale", session->locale.identifier}});
}

void SpeechHelper::handleCancel(const json& request) {
  const std::shared_ptr<StreamSession> session = lookupSession(request);
  if (!session) {
    sink_.line(errorEvent("no-stream", streamText(request)));
    return;
  }
  streams_.erase(session->key);
  session->cont->finish();
  session->collector->cancel();
  // The "cancel" request has no reply of its own; cancelSession answers under the id that opened
  // the stream, with the error "cancelled".
  spawn([this, session] { cancelSession(session); });
}

void SpeechHelper::cancelSession(const std::shared_ptr<StreamSession>& session) {
  session->analyzer->cancelAndFinishNow();
  releaseSession(*session);
  sink_.error(session->id, "cancelled", {{"chunks", session->chunks}});
}

}  // namespace qv_speech
