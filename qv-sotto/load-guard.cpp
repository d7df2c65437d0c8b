#include "qv-sotto/load-guard.h"

#include <unistd.h>

#include <cstring>

#include "core/sotto-c-api/sotto-c-api.h"
#include "protocol/line-protocol.h"
#include "protocol/standard-output.h"
#include "qv-sotto/sotto-front.h"

namespace qv_sotto {

namespace {

// The model files the library reads from a folder: MODEL_FILES' models, and the
// frontend in one file, which it loads when the split frontend is not usable.
constexpr std::array<const char*, 7> kModelFileNames = {
    "adapter.ort",        "cross_kv.ort",         "decoder_kv.ort", "encoder.ort",
    "frontend.model.ort", "frontend.weights.ort", "frontend.ort"};

constexpr std::size_t kStackBytes = 64 * 1024;

const LoadGuard* g_guard = nullptr;

// The part of `path` after its last "/".
const char* last_component(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') name = p + 1;
  }
  return name;
}

bool same_text(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return a[i] == '\0';
}

}  // namespace

void LoadGuard::on_fatal_signal(int) {
  const LoadGuard* guard = g_guard;
  if (guard != nullptr) {
    const std::string* line = &guard->lines_.back();
    if (const char* file = sotto_model_file_in_use()) {
      const char* name = last_component(file);
      for (std::size_t i = 0; i < guard->names_.size(); ++i) {
        if (same_text(name, guard->names_[i])) {
          line = &guard->lines_[i];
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

LoadGuard::LoadGuard(const std::string& model_folder) : stack_(new char[kStackBytes]) {
  for (const char* name : kModelFileNames) {
    names_.emplace_back(name);
    lines_.push_back(fault_line(model_folder, name) + "\n");
  }
  lines_.push_back(fault_line(model_folder, nullptr) + "\n");
  g_guard = this;

  stack_t stack{};
  stack.ss_sp = stack_.get();
  stack.ss_size = kStackBytes;
  ::sigaltstack(&stack, &previous_stack_);

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

LoadGuard::~LoadGuard() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  ::sigaltstack(&previous_stack_, nullptr);
  g_guard = nullptr;
}

}  // namespace qv_sotto
