// A recording played into the private PulseAudio server's null sink, whose monitor is
// the default source that qv-hotkey records: the monitor carries sound only while
// something plays into the sink.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/process-harness.h"

namespace qvtest {

// Starts playing `wav` and waits (bounded) until the sink runs; nullptr when it did not.
inline std::unique_ptr<Process> playIntoSink(const std::string& wav) {
  // A short latency makes the null sink render (and its monitor deliver) in short blocks.
  auto player = std::make_unique<Process>("/usr/bin/paplay", std::vector<std::string>{"--latency-msec=40", wav});
  for (int i = 0; i < 100; ++i) {
    const auto sinks = run_process("/usr/bin/pactl", {"list", "short", "sinks"});
    for (const auto& line : sinks.lines) {
      if (line.find("RUNNING") != std::string::npos) return player;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

}  // namespace qvtest
