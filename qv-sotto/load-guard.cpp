/*
 * Reports a fatal signal during model loading as an ordinary load failure. The constructor does
 * the work that allocates: it builds a finished line for each .ort model file and one for other
 * cases, then installs the handlers. on_fatal_signal reaches the guard through g_guard, asks the
 * library which file is in use, picks the matching line and writes it before ending the process.
 */
#include "qv-sotto/load-guard.h"

#include <unistd.h>

#include <utility>

#include "core/sotto-c-api/sotto-c-api.h"
#include "protocol/line-protocol.h"
#include "protocol/standard-output.h"
#include "qv-sotto/sotto-front.h"

namespace qv_sotto {

namespace {

// The frontend in one file, which the library loads when the split frontend of
// MODEL_FILES is not usable.
constexpr const char* kOneFileFrontend = "frontend.ort";

constexpr std::size_t kStackBytes = 64 * 1024;

// A signal handler is passed no pointer to an object, so the living guard is found here.
const LoadGuard* g_guard = nullptr;

// The part of `path` after its last "/".
const char* last_component(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') name = p + 1;
  }
  return name;
}

bool same_text(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

void LoadGuard::on_fatal_signal(int) {
  const LoadGuard* guard = g_guard;
  if (guard != nullptr) {
    // Stays the choice when no file is in use or its name matches none of the prepared lines.
    const std::string* line = &guard->other_line_;
    if (const char* file = sotto_model_file_in_use()) {
      const char* name = last_component(file);
      for (const auto& [model_file, model_line] : guard->lines_) {
        if (same_text(name, model_file)) {
          line = &model_line;
          break;
        }
      }
    }
    protocol::write_all(protocol::line_output_fd(), line->data(), line->size());
  }
  ::_exit(66);
}

std::string LoadGuard::fault_line(const std::string& model_folder, const char* file_in_use) {
  const std::string what =
      file_in_use != nullptr ? std::string(last_component(file_in_use)) + " is damaged" : "a model file is damaged";
  return protocol::line_text(json{{"error", "failed to load model " + model_folder + ": " + what}, {"ready", false}});
}

LoadGuard::LoadGuard(const std::string& model_folder)
    : other_line_(fault_line(model_folder, nullptr) + "\n"), stack_(new char[kStackBytes]) {
  for (const char* name : MODEL_FILES) {
    if (ends_with(name, ".ort")) lines_.emplace_back(name, fault_line(model_folder, name) + "\n");
  }
  lines_.emplace_back(kOneFileFrontend, fault_line(model_folder, kOneFileFrontend) + "\n");
  // Set before the handlers are installed, so a signal that arrives at once finds finished lines.
  g_guard = this;

  stack_t stack{};
  stack.ss_sp = stack_.get();
  stack.ss_size = kStackBytes;
  ::sigaltstack(&stack, &previous_stack_);

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  // Holds back other blockable signals while the handler runs, so they do not interrupt the write.
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

// The handlers go back first, while g_guard and the alternate stack are still valid; stack_ is
// freed only after this body ends.
LoadGuard::~LoadGuard() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  ::sigaltstack(&previous_stack_, nullptr);
  g_guard = nullptr;
}

}  // namespace qv_sotto
