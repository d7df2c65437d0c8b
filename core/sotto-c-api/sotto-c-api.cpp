/*
 * Maps integer handles to shared transcribers and forwards load, key-term and batch calls to the
 * transcriber behind a handle. A load parses the options, builds the transcriber and only then
 * enters it in a mutex-guarded table. Later calls copy a shared pointer out of that table and work
 * on it with the mutex already released, so a long transcription does not hold up calls on other
 * handles. Exceptions caught at this boundary are logged by the load, key-term and batch calls and
 * become result codes.
 */
#include "core/sotto-c-api/sotto-c-api.h"

#include <climits>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/ort-utils/ort-utils.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/sotto-utils/string-utils.h"
#include "core/transcriber-options.h"
#include "core/transcriber.h"

// The batch call hands its flags on untranslated, so both constants must name the same bit; a
// mismatch stops the build.
static_assert(SOTTO_TRANSCRIBE_FLAG_SPELLING == Transcriber::kSpellingFlag,
              "the flat interface's spelling flag is the transcriber's");

namespace {

// The handle table. Entries hold shared ownership so that a call that has
// looked a handle up keeps its transcriber alive even if the handle is freed
// meanwhile; the table itself is never destroyed (transcribers still loaded at
// process exit are left alone).
struct HandleTable {
  // Guards both fields below; held for table lookups and edits, not while a transcriber works.
  std::mutex mutex;
  std::map<int32_t, std::shared_ptr<Transcriber>> transcribers;
  // Only ever grows, so a freed handle is not given out again: after loads return 0 and 1 and 0 is
  // freed, the next load returns 2 and a stale 0 stays invalid.
  int32_t next_handle = 0;
};

// The local static is built on first use, and the language makes that construction thread-safe, so
// callers need no set-up step.
HandleTable& handle_table() {
  static HandleTable* table = new HandleTable();
  return *table;
}

// Makes sure the table exists before main() runs.
[[maybe_unused]] const bool g_table_ready = (handle_table(), true);

bool logging_on() { return sotto_api_call_logging_enabled(); }

// Takes over the reference and throws once the numbers run out. The check precedes the increment
// because signed overflow is undefined; the highest handle given out is therefore INT32_MAX - 1.
int32_t allocate_transcriber_handle(std::shared_ptr<Transcriber> transcriber) {
  HandleTable& table = handle_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.next_handle == INT32_MAX) throw std::runtime_error("No transcriber handles left");
  const int32_t handle = table.next_handle++;
  table.transcribers.emplace(handle, std::move(transcriber));
  return handle;
}

// Returns a copy made under the lock, or null for a negative, unknown or freed handle. Callers
// must hold the copy for as long as they use the transcriber.
std::shared_ptr<Transcriber> find_transcriber(int32_t handle) {
  if (handle < 0) return nullptr;
  HandleTable& table = handle_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto it = table.transcribers.find(handle);
  return it == table.transcribers.end() ? nullptr : it->second;
}

void free_transcriber_handle(int32_t handle) {
  if (handle < 0) return;
  // Declared outside the locked block so that it outlives the lock guard.
  std::shared_ptr<Transcriber> released;
  {
    HandleTable& table = handle_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.transcribers.find(handle);
    if (it == table.transcribers.end()) return;
    // Moving the reference out first means that erasing the entry cannot run the transcriber's
    // destructor under the mutex.
    released = std::move(it->second);
    table.transcribers.erase(it);
  }
  // The transcriber is destroyed here, outside the table mutex, unless a call
  // on it is still running; then it goes when that call ends.
}

// The message of the exception being handled; call only inside a catch
// block. The text lives as long as that exception, so it is not copied.
const char* current_exception_message() noexcept {
  try {
    // Rethrowing lets one helper sort out the exception type for every catch-all block; with no
    // exception in flight, a bare throw would end the program.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

extern "C" {

int32_t sotto_get_version(void) {
  if (logging_on()) SOTTO_LOG("sotto_get_version");
  return SOTTO_VERSION;
}

// Returns string literals, so the result stays valid for the whole run and must not be freed.
const char* sotto_error_to_string(int32_t code) {
  switch (code) {
    case SOTTO_SUCCESS:
      return "Success";
    case SOTTO_ERROR_UNKNOWN:
      return "Unknown error";
    case SOTTO_ERROR_INVALID_HANDLE:
      return "Invalid handle";
    case SOTTO_ERROR_INVALID_ARGUMENT:
      return "Invalid argument";
    case SOTTO_ERROR_GENERATION_IN_PROGRESS:
      return "A streaming generation is in progress";
    case SOTTO_NO_COMPLETE_SENTENCE:
      return "No complete sentence is buffered yet";
    case SOTTO_END_OF_STREAM:
      return "End of stream";
    case SOTTO_GENERATION_CANCELLED:
      return "Streaming generation was cancelled";
    default:
      return "Unknown error";
  }
}

int32_t sotto_load_transcriber_from_files(const char* path, uint32_t model_arch,
                                          const sotto_option_t* options, uint64_t options_count,
                                          int32_t sotto_version) {
  try {
    OptionPairs pairs = parse_option_vector(options, options_count);

    OptionPairs remaining;
    remaining.reserve(pairs.size());
    for (auto& pair : pairs) {
      // This option drives the library's call logging, not the transcriber, so it is taken out of
      // the list passed on. Handling it before the log below lets it govern this very call; if it
      // is repeated, the last value wins.
      if (pair.first == "log_api_calls") {
        sotto_set_api_call_logging(bool_from_string(pair.second));
      } else {
        remaining.push_back(std::move(pair));
      }
    }

    if (logging_on()) {
      SOTTO_LOG(
          "sotto_load_transcriber_from_files(path=%s, model_arch=%d, options=%p, options_count=%llu, "
          "sotto_version=%d)",
          sotto_printable(path), static_cast<int>(model_arch), static_cast<const void*>(options),
          static_cast<unsigned long long>(options_count), sotto_version);
      // Reads the caller's array because the strings in `pairs` have been moved away and
      // `remaining` lacks log_api_calls.
      for (uint64_t i = 0; i < options_count; ++i) {
        SOTTO_LOG("  option[%llu] = %s=%s", static_cast<unsigned long long>(i),
                  sotto_printable(options[i].name), sotto_printable(options[i].value));
      }
    }

    TranscriberOptions transcriber_options;
    transcriber_options.model_source = SOTTO_MODEL_SOURCE_FILES;
    // A std::string must not be built from a null pointer, so a null path leaves the field at its
    // default.
    if (path != nullptr) transcriber_options.model_path = std::string(path);
    transcriber_options.model_arch = model_arch;
    parse_transcriber_options(remaining, transcriber_options);

    // Construction comes before the handle is allocated, so a load that throws here uses up no
    // number and leaves no table entry.
    auto transcriber = std::make_shared<Transcriber>(transcriber_options);
    return allocate_transcriber_handle(std::move(transcriber));
  } catch (...) {
    SOTTO_LOG("Failed to load transcriber: %s\n", current_exception_message());
  }
  return SOTTO_ERROR_UNKNOWN;
}

int32_t sotto_transcriber_set_keyterms(int32_t transcriber_handle, const char* keyterms) {
  try {
    if (logging_on()) {
      // A null list is logged as empty text, since %s needs a real string; the parser below still
      // receives the original pointer.
      SOTTO_LOG("sotto_transcriber_set_keyterms(transcriber_handle=%d, keyterms='%s')", transcriber_handle,
                keyterms != nullptr ? keyterms : "");
    }
    const std::shared_ptr<Transcriber> transcriber = find_transcriber(transcriber_handle);
    if (!transcriber) {
      SOTTO_LOG("Sotto transcriber handle is invalid: handle %d", transcriber_handle);
      return SOTTO_ERROR_INVALID_HANDLE;
    }
    transcriber->set_keyterms(parse_keyterms(keyterms));
    return SOTTO_SUCCESS;
  } catch (...) {
    SOTTO_LOG("Failed to set key terms: %s\n", current_exception_message());
  }
  return SOTTO_ERROR_UNKNOWN;
}

int32_t sotto_transcribe_without_streaming(int32_t transcriber_handle, const float* audio_data,
                                           uint64_t audio_length, int32_t sample_rate, uint32_t flags,
                                           transcript_t** out_transcript) {
  try {
    if (logging_on()) {
      SOTTO_LOG(
          "sotto_transcribe_without_streaming(transcriber_handle=%d, audio_data=%p, audio_length=%llu, "
          "sample_rate=%d, flags=%d, out_transcript=%p)",
          transcriber_handle, static_cast<const void*>(audio_data),
          static_cast<unsigned long long>(audio_length), sample_rate, static_cast<int>(flags),
          static_cast<void*>(out_transcript));
    }
    // Keeps the transcriber alive until this call returns, but no longer, so it does not extend
    // the life of the transcript handed out.
    const std::shared_ptr<Transcriber> transcriber = find_transcriber(transcriber_handle);
    if (!transcriber) {
      SOTTO_LOG("Sotto transcriber handle is invalid: handle %d", transcriber_handle);
      return SOTTO_ERROR_INVALID_HANDLE;
    }
    // An invalid handle has already returned by now, leaving `out_transcript` untouched; an
    // exception from here on ends as -1.
    transcriber->transcribe_without_streaming(audio_data, audio_length, sample_rate, flags, out_transcript);
    return SOTTO_SUCCESS;
  } catch (...) {
    SOTTO_LOG("Failed to transcribe without streaming: %s\n", current_exception_message());
  }
  return SOTTO_ERROR_UNKNOWN;
}

void sotto_free_transcriber(int32_t transcriber_handle) {
  try {
    if (logging_on()) SOTTO_LOG("sotto_free_transcriber(transcriber_handle=%d)", transcriber_handle);
    // Removes the handle at once, so later lookups fail, though a call still running on another
    // thread may delay the destruction itself.
    free_transcriber_handle(transcriber_handle);
  } catch (...) {
    // Destruction does not fail; nothing may leave this function.
  }
}

// Has no call logging or locking, unlike its neighbours, because it must stay usable inside a
// signal handler.
const char* sotto_model_file_in_use(void) { return ort_model_file_in_use(); }

}  // extern "C"
