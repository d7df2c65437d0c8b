// Damaged model files: qv-sotto on a copy of the test model folder in which one .ort file
// has four zero bytes at some offset either starts and answers "ping", or refuses the
// folder with "ready": false and status 66. It never ends by a signal and never writes
// anything but those lines.
//
// A process start costs far more than a load (most of it is the runtime's one-time
// set-up), so the scan has two steps per file:
// 1. A worker process loads the folder through qv-sotto's own load call once per damage,
//    in a loop, and says whether each load succeeded or was refused. A damage that makes
//    the runtime fault ends the worker: that damage is noted and a new worker goes on
//    with the next one.
// 2. The real qv-sotto starts on every damage that faulted, which it must refuse with the
//    line naming the file, and on a sample of the others, which it must answer as the
//    worker's load went.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ort-utils/ort-constants.h"
#include "core/sotto-c-api/sotto-c-api.h"
#include "protocol/line-protocol.h"
#include "qv-sotto/load-guard.h"
#include "qv-sotto/sotto-front.h"
#include "tests/support/process-harness.h"
#include "tests/support/temp-dir.h"

namespace damaged_model {

using nlohmann::json;

const std::string kBin = QV_SOTTO_BIN;
const std::string kModel = std::string(QV_TEST_MODELS_DIR) + "/streaming";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Damages scanned: four zero bytes at every 8th offset outside the values of constant
// tensors, and at every 4096th inside them (a zeroed value changes a weight, not the
// structure the runtime reads); under the sanitizers a sample: every 1024th (32768th
// inside), and always the damages below. Every damage that faults also starts the real
// program, and so does every kSampleStride-th of the others.
constexpr std::size_t kStride = kSanitized ? 1024 : 8;
constexpr std::size_t kTensorDataStride = kSanitized ? 32768 : 4096;
constexpr std::size_t kSampleStride = kSanitized ? 16 : 512;

// Damages at which the runtime faults reading the test models (two of each file's): the
// sample always holds them, and the scan checks that they still fault.
const std::map<std::string, std::vector<std::size_t>> kFaulting = {
    {"adapter.ort", {1184, 3352}},         {"cross_kv.ort", {912, 2800}},  {"decoder_kv.ort", {2040, 7360}},
    {"encoder.ort", {1264, 3384}},         {"frontend.model.ort", {2376, 8672}},
    {"frontend.weights.ort", {328, 864}},
};

enum class Load { kLoaded, kRefused, kFaulted };

const char* load_name(Load load) {
  switch (load) {
    case Load::kLoaded:
      return "loaded";
    case Load::kRefused:
      return "refused";
    case Load::kFaulted:
      return "faulted";
  }
  return "?";
}

// Four zero bytes at `offset` of a file (fewer at its end), undone on destruction.
class Damage {
 public:
  Damage(const std::string& path, const std::string& original, std::size_t offset)
      : path_(path), original_(original), offset_(offset), length_(std::min<std::size_t>(4, original.size() - offset)) {
    write(std::string(length_, '\0'));
  }
  ~Damage() { write(original_.substr(offset_, length_)); }
  Damage(const Damage&) = delete;
  Damage& operator=(const Damage&) = delete;

 private:
  void write(const std::string& bytes) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset_)) !=
                      static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    ::close(fd);
  }
  const std::string path_;
  const std::string& original_;
  std::size_t offset_;
  std::size_t length_;
};

// A forked child of this test that loads `folder` with `name` damaged at each offset it
// is sent, as qv-sotto's load call does, and answers each with one byte (1 loaded,
// 0 refused). It ends when the runtime faults.
class LoadWorker {
 public:
  LoadWorker(const std::string& folder, const std::string& name, const std::string& original) {
    int requests[2];
    int answers[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);  // the library's and the runtime's messages
      ::dup2(null_fd, 2);
      serve(requests[0], answers[1], folder + "/" + name, original, folder);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    to_ = requests[1];
    from_ = answers[0];
  }
  ~LoadWorker() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  LoadWorker(const LoadWorker&) = delete;
  LoadWorker& operator=(const LoadWorker&) = delete;

  // The load's outcome, or nullopt when the worker did not answer within a minute.
  std::optional<Load> load(std::uint64_t offset) {
    if (::write(to_, &offset, sizeof offset) != sizeof offset) return Load::kFaulted;
    pollfd ready{from_, POLLIN, 0};
    if (::poll(&ready, 1, 60000) != 1) return std::nullopt;
    char answer = 0;
    if (::read(from_, &answer, 1) != 1) return Load::kFaulted;
    return answer == 1 ? Load::kLoaded : Load::kRefused;
  }

 private:
  [[noreturn]] static void serve(int in, int out, const std::string& path, const std::string& original,
                                 const std::string& folder) {
    qv_sotto::ServerSettings settings;
    settings.model_folder = folder;
    std::uint64_t offset = 0;
    while (::read(in, &offset, sizeof offset) == sizeof offset) {
      char answer = 0;
      {
        const Damage damage(path, original, offset);
        const std::int32_t handle = qv_sotto::load_transcriber(settings);
        if (handle >= 0) sotto_free_transcriber(handle);
        answer = handle >= 0 ? 1 : 0;
      }
      if (::write(out, &answer, 1) != 1) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// The runtime's one-time set-up (operator tables and the like) done here, so that every
// worker forked from this process skips it. The environment is released again: each
// worker makes its own, as qv-sotto does.
void warm_up_runtime() {
  const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  OrtEnv* env = nullptr;
  ASSERT_EQ(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "warm-up", &env), nullptr);
  OrtSessionOptions* options = nullptr;
  ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
  const std::string model = qvtest::read_file(kModel + "/encoder.ort");
  OrtSession* session = nullptr;
  OrtStatus* status = api->CreateSessionFromArray(env, model.data(), model.size(), options, &session);
  EXPECT_EQ(status, nullptr);
  if (status != nullptr) api->ReleaseStatus(status);
  if (session != nullptr) api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
}

std::vector<std::pair<std::size_t, std::size_t>> tensor_data_ranges(const std::string& file) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const json table = json::parse(qvtest::read_file(kModel + "/tensor-data.json"));
  for (const json& range : table.at(file)) ranges.emplace_back(range.at(0), range.at(1));
  return ranges;
}

std::vector<std::size_t> scan_offsets(const std::string& file, std::size_t size) {
  const auto ranges = tensor_data_ranges(file);
  std::set<std::size_t> offsets(kFaulting.at(file).begin(), kFaulting.at(file).end());
  for (std::size_t offset = 0; offset < size; ++offset) {
    bool in_data = false;
    for (const auto& [begin, end] : ranges) in_data = in_data || (offset >= begin && offset + 4 <= end);
    if (offset % (in_data ? kTensorDataStride : kStride) == 0) offsets.insert(offset);
  }
  return {offsets.begin(), offsets.end()};
}

class DamagedModelFile : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { warm_up_runtime(); }

  void SetUp() override {
    for (const char* name : qv_sotto::MODEL_FILES) {
      std::ifstream in(kModel + "/" + std::string(name), std::ios::binary);
      std::ofstream(folder_.file(name), std::ios::binary) << in.rdbuf();
    }
  }

  // Starts the real qv-sotto on the folder and checks its whole output against `load`.
  void expect_program_answers(std::size_t offset, Load load) {
    const std::string& name = GetParam();
    const std::string where = name + " zeroed at " + std::to_string(offset);
    qv_sotto::ServerSettings settings;
    settings.model_folder = folder_.path();
    std::vector<std::string> lines;
    int expected_status = 66;
    if (load == Load::kLoaded) {
      lines = {protocol::line_text(qv_sotto::ready_line(settings)), protocol::line_text(qv_sotto::ping_reply(7))};
      expected_status = 0;
    } else if (load == Load::kRefused) {
      lines = {protocol::line_text(qv_sotto::load_failed_line(folder_.path(), -1))};
    } else {
      lines = {qv_sotto::LoadGuard::fault_line(folder_.path(), name.c_str())};
    }
    std::string expected;
    for (const std::string& line : lines) expected += line + "\n";

    const Damage damage(folder_.file(name), original_, offset);
    qvtest::Process qv_sotto(kBin, {"--model", folder_.path()});
    qv_sotto.write_line("{\"id\":7,\"op\":\"ping\"}");
    const std::optional<int> status = qv_sotto.finish();
    std::string out;
    for (const std::string& line : qv_sotto.take_lines()) out += line + "\n";
    out += qv_sotto.unread_stdout();
    EXPECT_EQ(status, expected_status) << where << " (" << load_name(load) << ")\n" << qv_sotto.stderr_text();
    EXPECT_EQ(out, expected) << where << " (" << load_name(load) << ")";
    EXPECT_EQ(qv_sotto.stderr_text().find("Sanitizer"), std::string::npos) << where << qv_sotto.stderr_text();
    EXPECT_EQ(qv_sotto.stderr_text().find("runtime error:"), std::string::npos) << where << qv_sotto.stderr_text();
  }

  qvtest::TempDir folder_;
  std::string original_;
};

TEST_P(DamagedModelFile, StartsOrIsRefusedWithItsLineNeverEndsByASignal) {
  const std::string& name = GetParam();
  original_ = qvtest::read_file(folder_.file(name));

  std::map<std::size_t, Load> loads;
  std::optional<LoadWorker> worker;
  for (const std::size_t offset : scan_offsets(name, original_.size())) {
    if (!worker) worker.emplace(folder_.path(), name, original_);
    const std::optional<Load> load = worker->load(offset);
    ASSERT_TRUE(load) << name << " zeroed at " << offset << ": the load did not end within a minute";
    loads[offset] = *load;
    if (*load == Load::kFaulted) {
      worker.reset();
      folder_.write(name, original_);  // the worker ended before it could undo the damage
    }
  }
  worker.reset();

  std::map<Load, int> counts;
  std::string faulted;
  for (const auto& [offset, load] : loads) {
    ++counts[load];
    if (load == Load::kFaulted) faulted += " " + std::to_string(offset);
  }
  std::printf("%s: %d loaded, %d refused, %d faulted (at%s)\n", name.c_str(), counts[Load::kLoaded],
              counts[Load::kRefused], counts[Load::kFaulted], faulted.c_str());
  for (const std::size_t offset : kFaulting.at(name)) {
    EXPECT_EQ(loads.at(offset), Load::kFaulted)
        << name << " zeroed at " << offset << " no longer makes the runtime fault: update kFaulting";
  }

  std::size_t sampled = 0;
  for (const auto& [offset, load] : loads) {
    if (load == Load::kFaulted || sampled++ % kSampleStride == 0) expect_program_answers(offset, load);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryModelFile, DamagedModelFile,
                         testing::Values("adapter.ort", "cross_kv.ort", "decoder_kv.ort", "encoder.ort",
                                         "frontend.model.ort", "frontend.weights.ort"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace damaged_model
