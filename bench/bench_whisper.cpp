// qv-whisper against a warm bare whisper.cpp loop, alternately in one run, on a
// random-weight model with the real shapes of the smallest Whisper architecture
// (its text is noise, the same for both) and the 11 s of jfk.wav.
//
//   qv-bench --benchmark_filter=Whisper
//
// WhisperRequest/threads/input: one transcription request through qv-whisper's
// request server (the request line parsed, the audio read from the file, input
// 0, or decoded from its pcm16 payload, input 1, the decoding, the reply
// written to /dev/null) against a bare whisper.cpp loop on a model of its own,
// loaded with the same settings: whisper_init_state, whisper_full_with_state
// with the same decoding settings (beam search, 5 beams, best of 5, no
// temperature fallback, no context, blank and non-speech tokens suppressed) on
// the same samples already in memory, the segment texts read out,
// whisper_free_state. The bare loop makes a fresh state per call as the request
// does: one state kept across calls does not give the same text every time
// (with this model two texts alternate irregularly, one a quarter shorter than
// the other, so the work differs too). Both send the engine's log lines to
// /dev/null. Each iteration is one pair, the order alternating; a pair whose
// texts differ stops the benchmark. Counters: ours_min_ms, ours_median_ms,
// bare_min_ms, bare_median_ms; ratio_min and ratio_median of the per-pair
// ratios ours / bare on wall time, cpu_ratio_min and cpu_ratio_median on the
// process's CPU time (steadier on a loaded machine); state_min_ms and
// state_median_ms: the bare loop's whisper_init_state alone. Goal: ratios at
// most 1.05.
//
// WhisperStartup: qv-whisper started as a process, from the spawn to its ready
// line, against a bare whisper_init_from_file_with_params_no_state of the same
// file with the same settings in this process (the file in the page cache for
// both). Counters: ours_min_ms, ours_median_ms, bare_min_ms, bare_median_ms,
// ratio_min, ratio_median; cpu_ratio_min and cpu_ratio_median on CPU time (the
// helper's whole process up to its ready line, exec and all its threads, against
// the bare init's), steadier on a loaded machine. Goal: ratios at most 1.05. With
// QV_WHISPER_EARLIER naming another qv-whisper binary (an earlier build), it runs
// as a third leg: earlier_min_ms, earlier_median_ms, earlier_ratio_min,
// earlier_ratio_median, earlier_cpu_ratio_min, earlier_cpu_ratio_median.
//
// Pin the run, e.g. `taskset -c 4-7 qv-bench --benchmark_filter=Whisper`; the
// helper started by WhisperStartup inherits the mask.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "protocol/line-protocol.h"
#include "qv-whisper/dispatcher.h"

extern char** environ;

namespace {

using json = nlohmann::json;

const std::string kModel = QV_WHISPER_BENCH_MODEL;

// The engine's log lines, of both legs, go here.
std::FILE* null_file() {
  static std::FILE* file = std::fopen("/dev/null", "w");
  return file;
}

void log_to_null(ggml_log_level /*level*/, const char* text, void* /*user_data*/) {
  if (text != nullptr) std::fputs(text, null_file());
}

// jfk.wav (16 kHz mono 16-bit): its bytes and its samples as v / 32768.
struct Jfk {
  std::string pcm16;
  std::vector<float> samples;
};

const Jfk& jfk() {
  static const Jfk audio = [] {
    std::ifstream file(QV_SAMPLE_JFK, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t data = bytes.find("data");
    if (data == std::string::npos) throw std::runtime_error("jfk.wav has no data chunk");
    Jfk out;
    out.pcm16 = bytes.substr(data + 8);
    out.samples.resize(out.pcm16.size() / 2);
    for (size_t i = 0; i < out.samples.size(); ++i) {
      const auto lo = static_cast<uint8_t>(out.pcm16[2 * i]);
      const auto hi = static_cast<uint8_t>(out.pcm16[2 * i + 1]);
      out.samples[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8))) / 32768.0f;
    }
    return out;
  }();
  return audio;
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

whisper_context_params bare_load_settings() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = true;
  return params;
}

// The decoding settings written out here rather than taken from qv-whisper, so that a
// setting the helper changed would show as a different text or time.
whisper_full_params bare_decoding_settings(int threads) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.greedy.best_of = 5;
  params.beam_search.beam_size = 5;
  params.n_threads = threads;
  params.language = "en";
  params.translate = false;
  params.no_context = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.temperature_inc = 0.0f;
  return params;
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Per-pair times of two legs, ours and a bare one, and the counters made of them.
struct Pairs {
  std::vector<double> ours, bare, ours_cpu, bare_cpu;

  void add(double ours_s, double bare_s, double ours_cpu_s = 0, double bare_cpu_s = 0) {
    ours.push_back(ours_s);
    bare.push_back(bare_s);
    ours_cpu.push_back(ours_cpu_s);
    bare_cpu.push_back(bare_cpu_s);
  }

  // Counters <ours>_min_ms, <ours>_median_ms, <bare>_min_ms, <bare>_median_ms (none for an
  // empty name), and <prefix>ratio_min, <prefix>ratio_median, with the CPU ratios where CPU
  // times were given.
  void report(benchmark::State& state, const std::string& ours_name, const std::string& bare_name,
              const std::string& prefix) const {
    if (ours.empty()) return;
    std::vector<double> ratio, cpu_ratio;
    for (size_t i = 0; i < ours.size(); ++i) {
      ratio.push_back(ours[i] / bare[i]);
      if (bare_cpu[i] > 0) cpu_ratio.push_back(ours_cpu[i] / bare_cpu[i]);
    }
    for (const auto& [name, times] : {std::make_pair(ours_name, &ours), std::make_pair(bare_name, &bare)}) {
      if (name.empty()) continue;
      state.counters[name + "_min_ms"] = *std::min_element(times->begin(), times->end()) * 1e3;
      state.counters[name + "_median_ms"] = median(*times) * 1e3;
    }
    state.counters[prefix + "ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters[prefix + "ratio_median"] = median(ratio);
    if (!cpu_ratio.empty()) {
      state.counters[prefix + "cpu_ratio_min"] = *std::min_element(cpu_ratio.begin(), cpu_ratio.end());
      state.counters[prefix + "cpu_ratio_median"] = median(cpu_ratio);
    }
  }
};

void BM_WhisperRequest(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool from_file = state.range(1) == 0;
  whisper_log_set(log_to_null, nullptr);
  ggml_log_set(log_to_null, nullptr);

  const std::vector<float>& samples = jfk().samples;
  json request = {{"id", 1}};
  if (from_file) {
    request["audioPath"] = QV_SAMPLE_JFK;
  } else {
    request["pcm16"] = base64(jfk().pcm16);
    request["sampleRate"] = 16000;
    request["channels"] = 1;
  }
  const std::string line = request.dump();

  qv_whisper::Options options;
  options.model_path = kModel;
  options.threads = threads;
  qv_whisper::WhisperApi& api = qv_whisper::whisper_library();
  whisper_context* ours_context = qv_whisper::load_model(api, kModel, options.gpu);
  whisper_context* bare = whisper_init_from_file_with_params_no_state(kModel.c_str(), bare_load_settings());
  if (ours_context == nullptr || bare == nullptr) {
    state.SkipWithError(("cannot load " + kModel).c_str());
    return;
  }
  qv_whisper::RequestServer server(api, options, ours_context);
  const whisper_full_params bare_params = bare_decoding_settings(threads);
  std::string ours_text, bare_text;
  const qv_whisper::LineWriter write = [&](const json& reply) {
    protocol::emit(null_file(), reply);
    const auto text = reply.find("text");
    ours_text = text != reply.end() && text->is_string() ? text->get<std::string>() : reply.dump();
  };
  auto segments_text = [](whisper_state* decoded) {
    std::string joined;
    const int n = whisper_full_n_segments_from_state(decoded);
    for (int i = 0; i < n; ++i) {
      const std::string text = protocol::trim(whisper_full_get_segment_text_from_state(decoded, i));
      if (text.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += text;
    }
    return joined;
  };
  auto decode = [&](whisper_state* decoding) {
    if (whisper_full_with_state(bare, decoding, bare_params, samples.data(), static_cast<int>(samples.size())) != 0) {
      throw std::runtime_error("whisper_full_with_state failed");
    }
    return segments_text(decoding);
  };
  // The two legs: ours, and the bare loop on a fresh state.
  std::vector<double> state_seconds;
  auto run = [&](int leg) {
    if (leg == 0) {
      server.serve_line(line, write);
      return;
    }
    const auto begin = std::chrono::steady_clock::now();
    whisper_state* fresh = whisper_init_state(bare);
    state_seconds.push_back(seconds_since(begin));
    bare_text = decode(fresh);
    whisper_free_state(fresh);
  };
  // Warm-up of each: page faults, caches, the engine's lazily made tables.
  run(0);
  run(1);
  state_seconds.clear();

  Pairs pairs;
  bool ours_first = true;
  for (auto _ : state) {
    double wall[2] = {0, 0}, cpu[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const int leg = (k == 0) == ours_first ? 0 : 1;
      const double cpu_begin = process_cpu_seconds();
      const auto begin = std::chrono::steady_clock::now();
      run(leg);
      wall[leg] = seconds_since(begin);
      cpu[leg] = process_cpu_seconds() - cpu_begin;
    }
    ours_first = !ours_first;
    if (ours_text != bare_text) {
      state.SkipWithError(("texts differ: " + ours_text.substr(0, 200) + " | " + bare_text.substr(0, 200)).c_str());
      break;
    }
    pairs.add(wall[0], wall[1], cpu[0], cpu[1]);
  }
  pairs.report(state, "ours", "bare", "");
  if (!state_seconds.empty()) {
    state.counters["state_min_ms"] = *std::min_element(state_seconds.begin(), state_seconds.end()) * 1e3;
    state.counters["state_median_ms"] = median(state_seconds) * 1e3;
  }
  whisper_free(bare);
}
BENCHMARK(BM_WhisperRequest)
    ->ArgNames({"threads", "input"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Wall and CPU seconds of one start-up.
struct Startup {
  double wall = 0;
  double cpu = 0;
};

// Starts the qv-whisper binary `program` and returns the seconds until its ready line
// has been read, and the CPU time its process has taken by then (it is then waiting
// for input); the helper then reads end of input and exits (not timed).
Startup helper_startup(const std::string& program) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {program, "--model", kModel, "--threads", "1"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  std::string line;
  char c = 0;
  while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  Startup out;
  out.wall = seconds_since(begin);
  clockid_t child_clock{};
  timespec t{};
  if (clock_getcpuclockid(pid, &child_clock) == 0 && clock_gettime(child_clock, &t) == 0) {
    out.cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  close(to_child[1]);
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (line.find("\"ready\":true") == std::string::npos) throw std::runtime_error("no ready line: " + line);
  return out;
}

void BM_WhisperStartup(benchmark::State& state) {
  whisper_log_set(log_to_null, nullptr);
  ggml_log_set(log_to_null, nullptr);
  auto bare_init = [] {
    Startup out;
    const double cpu_begin = process_cpu_seconds();
    const auto begin = std::chrono::steady_clock::now();
    whisper_context* context = whisper_init_from_file_with_params_no_state(kModel.c_str(), bare_load_settings());
    out.wall = seconds_since(begin);
    out.cpu = process_cpu_seconds() - cpu_begin;
    if (context == nullptr) throw std::runtime_error("cannot load " + kModel);
    whisper_free(context);
    return out;
  };
  // Legs: this build's helper, the bare init, and an earlier build's helper if named.
  std::vector<std::string> helpers = {QV_WHISPER_BIN};
  if (const char* earlier = std::getenv("QV_WHISPER_EARLIER")) helpers.emplace_back(earlier);
  const int legs = static_cast<int>(helpers.size()) + 1;
  auto run = [&](int leg) { return leg == 0 ? bare_init() : helper_startup(helpers[leg - 1]); };
  for (int leg = 0; leg < legs; ++leg) run(leg);

  Pairs pairs, earlier_pairs;
  int first = 0;
  for (auto _ : state) {
    Startup times[3];
    for (int k = 0; k < legs; ++k) {
      const int leg = (first + k) % legs;
      times[leg] = run(leg);
    }
    first = (first + 1) % legs;
    pairs.add(times[1].wall, times[0].wall, times[1].cpu, times[0].cpu);
    if (legs == 3) earlier_pairs.add(times[2].wall, times[0].wall, times[2].cpu, times[0].cpu);
  }
  pairs.report(state, "ours", "bare", "");
  earlier_pairs.report(state, "earlier", "", "earlier_");
}
BENCHMARK(BM_WhisperStartup)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
