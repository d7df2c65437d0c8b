/*
 * Recognises 16 kHz mono speech with PocketSphinx and answers which locales its model can serve.
 * The backend gives every recognizer the same pool of decoders, since loading a model is costly. A
 * recognizer borrows a decoder in begin(), cuts the audio into fixed steps in feed(), and lets the
 * decoder's voice detection split the stream into utterances, each of which can yield a final
 * result through the sink. finish() flushes what is left, and the destructor returns the decoder.
 * begin() must come before feed(), and no audio may follow finish().
 */
#include "qv-speech/pocketsphinx-backend.h"

#include <malloc.h>
#include <pocketsphinx.h>
#include <sphinxbase/feat.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "helper-io/lines.h"

namespace qv_speech {

namespace {

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Decoders of one model, kept between requests.
class DecoderPool {
 public:
  DecoderPool(PocketSphinxModel model, bool engineLog) : model_(std::move(model)), engineLog_(engineLog) {}
  // Frees only the idle decoders. Each recognizer shares ownership of the pool, so the pool cannot
  // go while one is still lent out.
  ~DecoderPool() {
    for (ps_decoder_t* decoder : idle_) ps_free(decoder);
  }

  // A decoder for the caller alone; throws HelperError when the model does not load.
  ps_decoder_t* take() {
    {
      // Held only for the list: a slow model load under initMutex_ does not stop other threads
      // from giving decoders back or taking idle ones.
      std::lock_guard<std::mutex> hold(mutex_);
      if (!idle_.empty()) {
        ps_decoder_t* decoder = idle_.back();
        idle_.pop_back();
        return decoder;
      }
    }
    // Model loading touches the library's global log settings: one at a time.
    std::lock_guard<std::mutex> hold(initMutex_);
    // Named strings, because the c_str() pointers must stay valid throughout the cmd_ln_init call.
    const std::string hmm = model_.acousticModel(), lm = model_.languageModel(), dict = model_.dictionary();
    cmd_ln_t* config = engineLog_
                           ? cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                         dict.c_str(), nullptr)
                           : cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                         dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (!config) throw HelperError("speech model configuration failed");
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (!decoder) throw HelperError("speech model could not be loaded from " + model_.dir);
    return decoder;
  }

  void give(ps_decoder_t* decoder) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // If four sessions end together, the first two decoders are kept and the other two are
      // freed, outside the lock.
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(decoder);
        return;
      }
    }
    ps_free(decoder);
    // A decoder lies in the heap in many pieces, most below the size the allocator maps
    // on its own: without handing the free pages back, the process would keep the size
    // of the most decoders it ever had.
    ::malloc_trim(0);
  }

 private:
  static constexpr std::size_t kMaxIdle = 2;
  PocketSphinxModel model_;
  bool engineLog_;
  std::mutex mutex_;
  std::mutex initMutex_;
  std::vector<ps_decoder_t*> idle_;
};

// The decoder's segments also contain sentence marks, silence and noise, written like <s>, <sil>,
// [NOISE] or ++UH++; these must not stretch a result's times.
bool isWord(const char* word) {
  return word && word[0] != '\0' && word[0] != '<' && word[0] != '[' && word[0] != '+';
}

class PocketSphinxRecognizer final : public Recognizer {
 public:
  // Partial hypotheses are asked for only when a module reports volatile results.
  PocketSphinxRecognizer(std::shared_ptr<DecoderPool> pool, bool volatileResults)
      : pool_(std::move(pool)), volatileResults_(volatileResults) {}
  ~PocketSphinxRecognizer() override {
    if (!decoder_) return;
    // The next user's begin() starts an utterance on this decoder, which fails while an earlier
    // one is open.
    if (inUtterance_) ps_end_utt(decoder_);
    pool_->give(decoder_);
  }

  void setContext(const std::vector<std::string>& /*words*/) override {
    // The n-gram search has no way to favour words at run time: contextual words are
    // accepted and have no effect.
  }

  std::optional<AudioFormat> bestFormat() override { return AudioFormat::int16(16000, 1); }

  void begin() override {
    // If this throws, decoder_ stays null: feed() then refuses audio, and finish() and the
    // destructor do nothing.
    decoder_ = pool_->take();
    frameRate_ = cmd_ln_int32_r(ps_get_config(decoder_), "-frate");
    // The rate is a divisor when word frames are turned into seconds, so it must be positive.
    if (frameRate_ <= 0) frameRate_ = 100;
    // A fresh stream with the normalisation back at its prior.
    ps_start_stream(decoder_);
    feat_t* features = ps_get_feat(decoder_);
    cmn_t* cmn = features ? features->cmn_struct : nullptr;
    // A pooled decoder still carries the cepstral mean of the audio it last heard, which would
    // make results depend on earlier requests. The prior is set only if its length matches the
    // model's vectors.
    if (cmn && cmn->veclen == static_cast<int32>(kCepstralMeanPrior.size())) {
      std::array<mfcc_t, kCepstralMeanPrior.size()> prior{};
      std::copy(kCepstralMeanPrior.begin(), kCepstralMeanPrior.end(), prior.begin());
      cmn_live_set(cmn, prior.data());
      // Like a freshly loaded model: the first utterance's own mean replaces the prior.
      std::fill(cmn->sum, cmn->sum + cmn->veclen, mfcc_t{0});
      cmn->nframe = 0;
    }
    startUtterance();
  }

  void feed(const AudioBuffer& buffer, const std::atomic<bool>& cancelled, const ResultSink& sink) override {
    if (!decoder_) throw HelperError("the recognizer has not started");
    const AudioFormat& format = buffer.format();
    if (format != AudioFormat::int16(16000, 1)) {
      throw HelperError("the recognizer takes 16 kHz mono 16-bit audio, not " + format.description());
    }
    const std::int16_t* samples = buffer.int16Data(0);
    std::size_t count = buffer.frameLength();
    // Steps stay aligned to the whole stream whatever the buffers' sizes, so the cutting
    // into utterances does not depend on how the audio was split.
    if (!pending_.empty()) {
      // Completes the step left over from the last buffer: with 100 samples held, up to
      // kPocketSphinxStep - 100 are taken from this one. If that is still too few, they are kept
      // and nothing is decoded yet.
      const std::size_t take = std::min(kPocketSphinxStep - pending_.size(), count);
      pending_.insert(pending_.end(), samples, samples + take);
      samples += take;
      count -= take;
      if (pending_.size() < kPocketSphinxStep) return;
      step(pending_.data(), pending_.size(), sink);
      pending_.clear();
    }
    std::size_t at = 0;
    for (; at + kPocketSphinxStep <= count; at += kPocketSphinxStep) {
      // Cancelling drops the rest of the buffer without keeping it, so the stream cannot be
      // carried on afterwards.
      if (cancelled.load(std::memory_order_relaxed)) return;
      step(samples + at, kPocketSphinxStep, sink);
    }
    // Fewer than kPocketSphinxStep samples remain here; they are copied because the caller's
    // buffer need not outlive the call.
    pending_.assign(samples + at, samples + count);
    // Reports at the end of a buffer without waiting for the half-second interval;
    // reportVolatile() stays silent if the text has not changed.
    if (volatileResults_ && speech_) reportVolatile(sink);
  }

  void finish(const ResultSink& sink) override {
    if (!decoder_) return;
    if (!pending_.empty()) {
      // The last step may be shorter than the others. It can itself close an utterance and open a
      // new one, which the check below then ends.
      step(pending_.data(), pending_.size(), sink);
      pending_.clear();
    }
    if (inUtterance_) endUtterance(sink);
  }

 private:
  static constexpr std::uint64_t kVolatileEvery = 8000;  // half a second of audio

  double seconds(std::uint64_t samples) const { return static_cast<double>(samples) / 16000.0; }

  // Decodes one step and follows the decoder's voice-activity detection.
  void step(const std::int16_t* samples, std::size_t n, const ResultSink& sink) {
    if (ps_process_raw(decoder_, samples, n, FALSE, FALSE) < 0) throw HelperError("speech decoding failed");
    samplesFed_ += n;
    const bool inSpeech = ps_get_in_speech(decoder_) != 0;
    if (inSpeech && !speech_) {
      speech_ = true;
      // Speech is dated from the start of the step in which it was detected. samplesFed_ runs on
      // across utterances, so times count from the start of the stream.
      speechStart_ = seconds(samplesFed_ - n);
      volatileText_.clear();
    } else if (!inSpeech && speech_) {
      // A pause ends the utterance and the next one starts at once, which is how one stream gives
      // several final results.
      endUtterance(sink);
      startUtterance();
    } else if (volatileResults_ && speech_ && samplesFed_ - lastVolatileAt_ >= kVolatileEvery) {
      reportVolatile(sink);
    }
  }

  void startUtterance() {
    if (ps_start_utt(decoder_) < 0) throw HelperError("speech decoding could not start");
    inUtterance_ = true;
    speech_ = false;
  }

  void reportVolatile(const ResultSink& sink) {
    // Set before the comparison, so an unchanged hypothesis also restarts the interval.
    lastVolatileAt_ = samplesFed_;
    const char* hyp = ps_get_hyp(decoder_, nullptr);
    const std::string text = hyp ? hyp : "";
    if (text == volatileText_) return;
    volatileText_ = text;
    // The finalization time stays at the start of the speech, because nothing after that point is
    // settled yet.
    sink(ModuleResult{text, speechStart_, seconds(samplesFed_), false, speechStart_});
  }

  void endUtterance(const ResultSink& sink) {
    // Cleared before ps_end_utt, so that after a failure the destructor does not try to end the
    // same utterance again.
    inUtterance_ = false;
    speech_ = false;
    if (ps_end_utt(decoder_) < 0) throw HelperError("speech decoding failed at the end of an utterance");
    const char* hyp = ps_get_hyp(decoder_, nullptr);
    const std::string text = hyp ? hyp : "";
    if (text.empty()) {
      // The utterance came to nothing although a partial text had been reported; an empty volatile
      // result withdraws it.
      if (!volatileText_.empty()) sink(ModuleResult{"", speechStart_, seconds(samplesFed_), false, speechStart_});
      volatileText_.clear();
      return;
    }
    volatileText_.clear();
    int first = -1, last = -1;
    // The loop has to run to its end: ps_seg_next frees the iterator when it returns null, while
    // leaving early would require ps_seg_free.
    for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
      if (!isWord(ps_seg_word(seg))) continue;
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      if (first < 0) first = sf;
      last = ef;
    }
    double start = speechStart_, end = seconds(samplesFed_);
    if (first >= 0) {
      start = static_cast<double>(first) / frameRate_;
      // The last frame is inclusive, hence the added one: frames 30 to 129 at 100 frames a second
      // give 0.3 to 1.3 seconds. Without any real word, the times from the voice detection stand.
      end = static_cast<double>(last + 1) / frameRate_;
    }
    sink(ModuleResult{text, start, end, true, end});
  }

  std::shared_ptr<DecoderPool> pool_;
  bool volatileResults_;
  ps_decoder_t* decoder_ = nullptr;
  int frameRate_ = 100;
  bool inUtterance_ = false;
  bool speech_ = false;
  std::uint64_t samplesFed_ = 0;
  std::uint64_t lastVolatileAt_ = 0;
  double speechStart_ = 0.0;
  std::string volatileText_;
  std::vector<std::int16_t> pending_;  // the start of a step that the next buffer completes
};

class PocketSphinxAssets final : public AssetInventory {
 public:
  explicit PocketSphinxAssets(PocketSphinxModel model) : model_(std::move(model)) {}

  AssetStatus status(const ModuleList& modules) override {
    // The lowest status wins, so one unsupported module makes the whole list unsupported; an empty
    // list counts as installed. This relies on kUnsupported being ordered below kInstalled.
    AssetStatus least = AssetStatus::kInstalled;
    for (const ModulePtr& module : modules) {
      const AssetStatus one = english(module->locale()) && model_.present() ? AssetStatus::kInstalled
                                                                             : AssetStatus::kUnsupported;
      least = std::min(least, one);
    }
    return least;
  }

  std::vector<Locale> reservedLocales() override {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Locale> locales;
    for (const std::string& id : reserved_) locales.push_back(Locale{id});
    return locales;
  }

  bool reserve(const Locale& locale) override {
    if (!english(locale)) throw HelperError("locale " + locale.identifier + " is not supported");
    std::lock_guard<std::mutex> hold(mutex_);
    // Reservations live in memory only, for as long as the backend does; reserving a locale twice
    // leaves one entry.
    reserved_.insert(locale.identifier);
    return true;
  }

  // The model comes with the system's packages: there is never anything to download.
  std::unique_ptr<InstallationRequest> installationRequest(const ModuleList& /*modules*/) override {
    return nullptr;
  }

  std::vector<Locale> installedLocales() override { return model_.present() ? std::vector<Locale>{{"en_US"}} : std::vector<Locale>{}; }
  std::vector<Locale> supportedLocales() override { return installedLocales(); }

 private:
  static bool english(const Locale& locale) { return locale.bcp47() == "en-US"; }

  PocketSphinxModel model_;
  std::mutex mutex_;
  std::set<std::string> reserved_;
};

class PocketSphinxBackend final : public SpeechBackend {
 public:
  PocketSphinxBackend(const PocketSphinxModel& model, bool engineLog)
      : assets_(model), pool_(std::make_shared<DecoderPool>(model, engineLog)) {}
  AssetInventory& assets() override { return assets_; }
  std::unique_ptr<Recognizer> makeRecognizer(const ModuleList& modules) override {
    // One recognizer serves all the modules, so a single module that wants volatile results turns
    // them on for it.
    const bool volatileResults = std::any_of(modules.begin(), modules.end(),
                                             [](const ModulePtr& module) { return module->volatileResults(); });
    return std::make_unique<PocketSphinxRecognizer>(pool_, volatileResults);
  }

 private:
  PocketSphinxAssets assets_;
  std::shared_ptr<DecoderPool> pool_;
};

}  // namespace

bool PocketSphinxModel::present() const {
  // Looks at the disk on every call, so a model folder that appears or goes while the process runs
  // is noticed. The mdef file stands for the acoustic model's whole folder.
  return fileExists(acousticModel() + "/mdef") && fileExists(languageModel()) && fileExists(dictionary());
}

// No model is loaded here; the first begin() does that, so a folder that cannot be loaded causes
// an error only then.
std::shared_ptr<SpeechBackend> makePocketSphinxBackend(const std::string& modelDir, bool engineLog) {
  return std::make_shared<PocketSphinxBackend>(PocketSphinxModel{modelDir}, engineLog);
}

}  // namespace qv_speech
