// qv-sotto's fixed lines, the model-folder check and the loading of its transcriber.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv_sotto {

using json = nlohmann::json;

constexpr const char* kHelperName = "qv-sotto";
constexpr const char* kHelperVersion = "0.1.0";
constexpr std::uint32_t kModelArchitecture = 5;
constexpr std::int32_t kLibraryVersion = 30000;

// Files a model folder must hold, in the order they are checked.
constexpr std::array<const char*, 8> MODEL_FILES = {
    "adapter.ort",        "cross_kv.ort",         "decoder_kv.ort",        "encoder.ort",
    "frontend.model.ort", "frontend.weights.ort", "streaming_config.json", "tokenizer.bin"};

// What the process keeps for its whole life once started.
struct ServerSettings {
  std::string model_folder;
  double keyterm_boost = 2.0;
};

// "sotto <major>.<minor>.<patch> (v0.1.5)" for a version number such as 30000.
std::string format_version(std::int32_t version);
// format_version of the linked library's version, asked on every call.
std::string version_string();

json probe_line();
json ready_line(const ServerSettings& settings);
json ping_reply(const json& id);
json status_reply(const json& id, const ServerSettings& settings);
json shutdown_reply(const json& id);
json missing_file_line(const std::string& file_name);
json load_failed_line(const std::string& model_folder, std::int32_t code);

// Path of a model file inside the folder, joined as the library's loader joins
// it: one "/" between the two, none added after a folder that ends in "/"
// (only "/" is a separator).
std::string model_file_path(const std::string& folder, const std::string& name);
// The first file of MODEL_FILES that cannot be opened for reading, if any.
std::optional<std::string> first_missing_model_file(const std::string& folder);

// Loads the streaming transcriber with qv-sotto's three options. Returns the handle,
// or the library's negative code.
std::int32_t load_transcriber(const ServerSettings& settings);

}  // namespace qv_sotto
