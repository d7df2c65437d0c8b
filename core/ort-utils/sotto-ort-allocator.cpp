#include "core/ort-utils/sotto-ort-allocator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ort-utils/ort-constants.h"
#include "core/sotto-utils/debug-utils.h"

std::atomic<uint64_t> g_debug_alloc_size{0};

namespace {

constexpr uint32_t kTag = SottoOrtAllocator::kBlockTag;
constexpr size_t kHeader = SottoOrtAllocator::kHeaderSize;

SottoOrtAllocator* self(OrtAllocator* allocator) { return static_cast<SottoOrtAllocator*>(allocator); }

// One zero-filled block of `size` + 32 bytes with its header; returns the
// address past the header, or nullptr when memory is exhausted.
void* debug_alloc(size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  const uint64_t total = static_cast<uint64_t>(size) + kHeader;
  auto* block = static_cast<unsigned char*>(std::calloc(1, size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &total, sizeof total);
  std::memcpy(block + 8, &kTag, sizeof kTag);
  g_debug_alloc_size.fetch_add(total, std::memory_order_relaxed);
  return block + kHeader;
}

// The stored total size of a block, or 0 (reported) when its tag is wrong.
uint64_t debug_alloc_get_size(const void* p) {
  const auto* block = static_cast<const unsigned char*>(p) - kHeader;
  uint32_t tag = 0;
  std::memcpy(&tag, block + 8, sizeof tag);
  if (tag != kTag) {
    SOTTO_LOG("Error: debug_alloc_get_size: Invalid magic number: got 0x%08x, expected 0x%08x", tag, kTag);
    return 0;
  }
  uint64_t total = 0;
  std::memcpy(&total, block, sizeof total);
  return total;
}

// Releases a block; returns the bytes released (0 for a foreign pointer,
// which is reported and left alone).
uint64_t debug_free(void* p, const char* file, int line, const char* function) {
  const uint64_t total = debug_alloc_get_size(p);
  if (total == 0) {
    uint32_t tag = 0;
    std::memcpy(&tag, static_cast<const unsigned char*>(p) - kHeader + 8, sizeof tag);
    SOTTO_LOG("Error: DEBUG_FREE: Invalid magic number: got 0x%08x, expected 0x%08x at %s:%d %s", tag, kTag, file,
              line, function);
    return 0;
  }
  g_debug_alloc_size.fetch_sub(total, std::memory_order_relaxed);
  std::free(static_cast<unsigned char*>(p) - kHeader);
  return total;
}

void* ORT_API_CALL SottoAlloc(OrtAllocator* allocator, size_t size) {
  SottoOrtAllocator* a = self(allocator);
  a->bytes_allocated += size;
  void* p = debug_alloc(size);
  if (p == nullptr) return nullptr;
  try {
    a->live_blocks[p] = size;
  } catch (...) {
    // The block works without its map entry; the map only tracks it.
  }
  return p;
}

void ORT_API_CALL SottoFree(OrtAllocator* allocator, void* p) {
  SottoOrtAllocator* a = self(allocator);
  if (p == nullptr) return;
  a->bytes_freed += debug_free(p, _sotto_filename_without_path(__FILE__), __LINE__, "SottoFree");
  a->live_blocks.erase(p);  // also for a foreign pointer
}

const OrtMemoryInfo* ORT_API_CALL SottoInfo(const OrtAllocator* allocator) {
  const auto* a = static_cast<const SottoOrtAllocator*>(allocator);
  std::fprintf(stderr, "SottoInfo: %p\n", static_cast<const void*>(a->memory_info));
  return a->memory_info;
}

void* ORT_API_CALL SottoReserve(OrtAllocator* allocator, size_t size) {
  self(allocator)->bytes_reserved += size;
  return debug_alloc(size);
}

OrtStatus* ORT_API_CALL SottoGetStats(const OrtAllocator* allocator, OrtKeyValuePairs** out) noexcept {
  ++const_cast<SottoOrtAllocator*>(static_cast<const SottoOrtAllocator*>(allocator))->stats_requests;
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

void* ORT_API_CALL SottoAllocOnStream(OrtAllocator* allocator, size_t size, OrtSyncStream* /*stream*/) {
  self(allocator)->bytes_allocated_on_stream += size;
  return debug_alloc(size);
}

}  // namespace

SottoOrtAllocator::SottoOrtAllocator(const OrtMemoryInfo* info) : OrtAllocator{}, memory_info(info) {
  version = kOrtApiVersion;
  Alloc = SottoAlloc;
  Free = SottoFree;
  Info = SottoInfo;
  Reserve = SottoReserve;
  GetStats = SottoGetStats;
  AllocOnStream = SottoAllocOnStream;
}
