// The bare library for scripts/bench-qv-speech.py: one PocketSphinx decoder loaded once,
// then, for every WAV path read from standard input (16 kHz mono 16-bit), the file
// decoded as qv-speech decodes it (pocketsphinx-bare.h). Writes one JSON line per file:
// the texts joined by spaces and each utterance's start and end in seconds.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bare/pocketsphinx-bare.h"

namespace {

std::vector<std::int16_t> readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (bytes.compare(pos, 4, "data") == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      std::vector<std::int16_t> samples(n);
      std::memcpy(samples.data(), bytes.data() + pos + 8, n * 2);
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

int main() {
  ps_decoder_t* decoder = bare::loadDecoder();
  if (!decoder) {
    std::cerr << "pocketsphinx-loop: the model does not load\n";
    return 1;
  }
  std::string path;
  while (std::getline(std::cin, path)) {
    const std::vector<std::int16_t> samples = readWav(path);
    const bare::Decoded decoded = bare::decode(decoder, samples.data(), samples.size());
    std::cout << nlohmann::json{{"text", decoded.text}, {"segments", decoded.times}}.dump() << std::endl;
  }
  ps_free(decoder);
  return 0;
}
