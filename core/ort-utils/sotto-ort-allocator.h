// A counting ONNX Runtime allocator. The models hand it to
// SessionGetInputName / SessionGetOutputName and release the returned names
// through its Free entry point (allocator->Free(allocator, name)).
//
// Every block is one zero-filled allocation of the requested size plus a
// 32-byte header: uint64 total size at offset 0, uint32 tag 0x71a3beef at
// offset 8, zeros up to offset 31. The caller gets the address past the
// header. A pointer without the tag is reported on Free and left alone.
//
// Not thread-safe: each allocator is used by one thread at a time.
#pragma once

#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstdint>
#include <map>

struct SottoOrtAllocator : OrtAllocator {
  static constexpr uint32_t kBlockTag = 0x71a3beef;
  static constexpr uint64_t kHeaderSize = 32;

  // `memory_info` is not owned and must outlive the allocator.
  explicit SottoOrtAllocator(const OrtMemoryInfo* memory_info);
  // Frees no blocks: they must all be released before.
  ~SottoOrtAllocator() = default;
  SottoOrtAllocator(const SottoOrtAllocator&) = delete;
  SottoOrtAllocator& operator=(const SottoOrtAllocator&) = delete;

  // The allocator as ONNX Runtime takes it.
  OrtAllocator* ort() { return this; }

  const OrtMemoryInfo* memory_info;
  uint64_t bytes_allocated = 0;            // sizes requested through Alloc
  uint64_t bytes_freed = 0;                // stored block sizes (header included) released through Free
  uint64_t bytes_reserved = 0;             // sizes requested through Reserve
  uint64_t stats_requests = 0;             // GetStats calls
  uint64_t bytes_allocated_on_stream = 0;  // sizes requested through AllocOnStream
  std::map<void*, uint64_t> live_blocks;   // blocks from Alloc: address -> requested size
};

// Process-wide running total of the block sizes handed out and not yet
// released (all allocators). Atomic: models on different threads each use
// their own allocator, but all of them update this one total.
extern std::atomic<uint64_t> g_debug_alloc_size;
