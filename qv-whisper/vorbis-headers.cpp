#include "qv-whisper/vorbis-headers.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace qv_whisper {

namespace {

// The longest header packet read: far beyond any real one (pictures in comments, large
// codebooks).
constexpr std::size_t kMaxPacket = std::size_t{16} << 20;
// The most values one codebook may hold (entries times dimensions): stb_vorbis sizes
// their arrays in a signed 32-bit count of bytes, four bytes a value.
constexpr std::uint64_t kMaxCodebookValues = std::uint64_t{1} << 28;

// The comment (index 0) and setup (index 1) packets as stb_vorbis assembles them: from
// the second page on (the first holds the identification header), a packet going on
// over pages marked as continuing it, up to a segment shorter than 255 bytes; a packet
// cut by the end of the file, or by a page that does not continue it, ends there and
// nothing follows it.
bool read_header_packets(std::FILE* stream, std::string (&packets)[2]) {
  int current = 0;
  bool open = false;  // a packet is in progress
  for (int page_number = 0; current < 2; ++page_number) {
    unsigned char page[27];
    if (std::fread(page, 1, sizeof page, stream) != sizeof page || std::memcmp(page, "OggS", 4) != 0) return true;
    const bool continued = (page[5] & 1) != 0;
    unsigned char lacing[255];
    const std::size_t segments = page[26];
    if (std::fread(lacing, 1, segments, stream) != segments) return true;
    if (page_number == 0) {
      std::size_t data = 0;
      for (std::size_t i = 0; i < segments; ++i) data += lacing[i];
      if (std::fseek(stream, static_cast<long>(data), SEEK_CUR) != 0) return true;
      continue;
    }
    // The comment packet starts on the second page whatever its flags say; after it a
    // packet goes on only over a page that continues it, and a new one starts only on a
    // page that does not.
    if (page_number > 1 && open != continued) return true;
    for (std::size_t i = 0; i < segments && current < 2; ++i) {
      std::string& packet = packets[current];
      const std::size_t at = packet.size();
      if (at + lacing[i] > kMaxPacket) return false;
      packet.resize(at + lacing[i]);
      const std::size_t got = std::fread(&packet[at], 1, lacing[i], stream);
      packet.resize(at + got);
      if (got != lacing[i]) return true;
      open = lacing[i] == 255;
      if (!open) ++current;
    }
  }
  return true;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// Packet type, "vorbis", vendor length and text, comment count, each length and text.
bool comments_fit(const std::string& packet) {
  std::size_t at = 7;
  if (packet.size() < at) return true;  // stb_vorbis refuses it at once
  auto text_fits = [&] {
    if (packet.size() - at < 4) return false;
    const std::uint32_t length = u32_at(packet, at);
    at += 4;
    if (length > packet.size() - at) return false;
    at += length;
    return true;
  };
  if (!text_fits() || packet.size() - at < 4) return false;
  const std::uint32_t count = u32_at(packet, at);
  at += 4;
  if (count > (packet.size() - at) / 4) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!text_fits()) return false;
  }
  return true;
}

// Vorbis bits, least significant first; zeros past the end, as stb_vorbis reads them.
class Bits {
 public:
  explicit Bits(const std::string& bytes) : bytes_(bytes) {}
  std::uint32_t get(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++position_) {
      const std::size_t byte = position_ / 8;
      if (byte < bytes_.size() && (static_cast<unsigned char>(bytes_[byte]) >> (position_ % 8) & 1) != 0) {
        value |= std::uint32_t{1} << i;
      }
    }
    return value;
  }
  void skip(std::uint64_t count) { position_ += count; }
  bool past_end() const { return position_ / 8 >= bytes_.size(); }

 private:
  const std::string& bytes_;
  std::uint64_t position_ = 0;
};

int bits_for(std::uint32_t n) {
  int bits = 0;
  while (n != 0) {
    ++bits;
    n >>= 1;
  }
  return bits;
}

// The largest r with r^dimensions <= entries (stb_vorbis's lookup1_values).
std::uint64_t lookup1_values(std::uint32_t entries, std::uint32_t dimensions) {
  if (dimensions == 1) return entries;
  std::uint64_t r = 0;
  for (;;) {
    std::uint64_t power = 1;
    const std::uint64_t next = r + 1;
    for (std::uint32_t d = 0; d < dimensions && power <= entries; ++d) power *= next;
    if (power > entries) return r;
    ++r;
  }
}

// The codebooks of the setup packet, read as stb_vorbis reads them up to where it would
// stop on a damaged one; each may hold at most kMaxCodebookValues values.
bool codebooks_fit(const std::string& packet) {
  if (packet.size() < 7 || packet[0] != 5 || packet.compare(1, 6, "vorbis") != 0) return true;
  Bits in(packet);
  in.skip(7 * 8);
  const std::uint32_t count = in.get(8) + 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.get(24) != 0x564342) return true;  // stb_vorbis stops here
    const std::uint32_t dimensions = in.get(16);
    const std::uint32_t entries = in.get(24);
    if (static_cast<std::uint64_t>(entries) * dimensions > kMaxCodebookValues) return false;
    const bool ordered = in.get(1) != 0;
    const bool sparse = !ordered && in.get(1) != 0;
    if (dimensions == 0 && entries != 0) return true;
    if (ordered) {
      std::uint32_t entry = 0;
      std::uint32_t length = in.get(5) + 1;
      while (entry < entries) {
        const std::uint32_t n = in.get(bits_for(entries - entry));
        if (length >= 32 || n > entries - entry) return true;
        entry += n;
        ++length;
      }
    } else {
      for (std::uint32_t j = 0; j < entries; ++j) {
        if (sparse && in.get(1) == 0) continue;
        if (in.get(5) + 1 == 32) return true;
      }
    }
    const std::uint32_t lookup = in.get(4);
    if (lookup > 2) return true;
    if (lookup == 0) continue;
    in.skip(64);
    const std::uint32_t value_bits = in.get(4) + 1;
    in.skip(1);
    const std::uint64_t values =
        lookup == 1 ? lookup1_values(entries, dimensions) : static_cast<std::uint64_t>(entries) * dimensions;
    if (values == 0) return true;
    in.skip(values * value_bits);
    if (in.past_end()) return true;  // stb_vorbis finds the packet's end in the values
  }
  return true;
}

}  // namespace

bool vorbis_headers_fit(std::FILE* stream) {
  std::string packets[2];
  if (!read_header_packets(stream, packets)) return false;
  return comments_fit(packets[0]) && codebooks_fit(packets[1]);
}

}  // namespace qv_whisper
