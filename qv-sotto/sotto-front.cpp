/*
 * Builds the JSON lines and replies the helper sends about itself, and loads the transcriber. The
 * line and reply functions only return values; run_program and the request loop write them.
 * run_program calls first_missing_model_file before load_transcriber, so an absent file is
 * reported by name rather than by a library error.
 */
#include "qv-sotto/sotto-front.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "core/sotto-c-api/sotto-c-api.h"
#include "qv-sotto/command-line.h"

namespace qv_sotto {

// The number packs two decimal digits each for the second and third parts: 10203 gives 10203 /
// 10000 = 1, 102 % 100 = 2 and 10203 % 100 = 3, so "sotto 1.2.3" and then the fixed suffix.
std::string format_version(std::int32_t v) {
  return "sotto " + std::to_string(v / 10000) + "." + std::to_string((v / 100) % 100) + "." +
         std::to_string(v % 100) + " (v0.1.5)";
}

std::string version_string() { return format_version(sotto_get_version()); }

json probe_line() { return json{{"probe", true}, {"whisper", version_string()}}; }

json ready_line(const ServerSettings& settings) {
  return json{{"gpu", false},
              {"keytermBoost", settings.keyterm_boost},
              {"model", settings.model_folder},
              {"ready", true},
              {"threads", 0},
              {"whisper", version_string()}};
}

json ping_reply(const json& id) {
  json reply = json::object();
  reply["helper"] = kHelperName;
  reply["id"] = id;
  reply["ok"] = true;
  reply["version"] = kHelperVersion;
  reply["whisper"] = version_string();
  return reply;
}

json status_reply(const json& id, const ServerSettings& settings) {
  json reply = json::object();
  reply["id"] = id;
  reply["keytermBoost"] = settings.keyterm_boost;
  reply["model"] = settings.model_folder;
  reply["status"] = "installed";
  return reply;
}

json shutdown_reply(const json& id) {
  json reply = json::object();
  reply["id"] = id;
  reply["ok"] = true;
  return reply;
}

json missing_file_line(const std::string& file_name) {
  return json{{"error", "model folder is missing " + file_name}, {"ready", false}};
}

// `code` is the negative value load_transcriber returned in place of a handle.
json load_failed_line(const std::string& model_folder, std::int32_t code) {
  return json{{"error", "failed to load model " + model_folder + ": " + sotto_error_to_string(code)},
              {"ready", false}};
}

// Adds a slash only where one is needed: "/m" and "/m/" both give "/m/" before the name, and an
// empty folder leaves the name relative to the working directory.
std::string model_file_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::optional<std::string> first_missing_model_file(const std::string& folder) {
  for (const char* name : MODEL_FILES) {
    // Opened without blocking: a FIFO without a writer must not hold up start-up.
    // What is not a regular file is refused by the load with its reason.
    const int fd = ::open(model_file_path(folder, name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Any failure to open counts as missing, including a file without read permission.
    if (fd < 0) return std::string(name);
    ::close(fd);
  }
  return std::nullopt;
}

std::int32_t load_transcriber(const ServerSettings& settings) {
  // The options hold bare pointers into this text, so it must stay alive until the load call
  // returns.
  const std::string boost = keyterm_boost_option(settings.keyterm_boost);
  const std::vector<sotto_option_t> options = {
      {"keyterm_boost", boost.c_str()},
      {"word_timestamps", "false"},
      {"identify_speakers", "false"},
  };
  return sotto_load_transcriber_from_files(settings.model_folder.c_str(), kModelArchitecture, options.data(),
                                           options.size(), kLibraryVersion);
}

}  // namespace qv_sotto
