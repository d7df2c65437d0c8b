/*
 * Exercises an ONNX Runtime allocator that puts a 32-byte header in front of the blocks it hands
 * out. The tests call it through its OrtAllocator function pointers and compare three records of
 * the same traffic: the counters on the object, its map of live blocks, and the process-wide
 * g_debug_alloc_size. Because that global is shared, a test that checks it reads it first and
 * compares differences. Free relies on the size and tag in the header, so it also works for blocks
 * the map does not hold.
 */
#include "core/ort-utils/sotto-ort-allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/ort-utils/ort-constants.h"

namespace {

using ::testing::HasSubstr;

const OrtApi* allocator_api() { return OrtGetApiBase()->GetApi(kOrtApiVersion); }

// 8 + 4 + 20 bytes give 32 with no padding, which has to match the distance header_of steps back.
struct Header {
  uint64_t total;
  uint32_t tag;
  unsigned char rest[20];
};

Header header_of(const void* p) {
  // Copying the bytes out avoids alignment and aliasing trouble. p must be a live block of the
  // allocator, because the 32 bytes before it are read unchecked.
  Header h{};
  std::memcpy(&h, static_cast<const unsigned char*>(p) - 32, sizeof h);
  return h;
}

class AllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(allocator_api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_), nullptr); }
  void TearDown() override { allocator_api()->ReleaseMemoryInfo(mem_); }
  OrtMemoryInfo* mem_ = nullptr;
};

TEST_F(AllocatorTest, InterfaceRecord) {
  SottoOrtAllocator a(mem_);
  OrtAllocator* ort = a.ort();
  EXPECT_EQ(ort->version, 23u);
  EXPECT_NE(ort->Alloc, nullptr);
  EXPECT_NE(ort->Free, nullptr);
  EXPECT_NE(ort->Reserve, nullptr);
  EXPECT_NE(ort->GetStats, nullptr);
  EXPECT_NE(ort->AllocOnStream, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ort->Info(ort), mem_);
  char expected[64];
  std::snprintf(expected, sizeof expected, "SottoInfo: %p\n", static_cast<const void*>(mem_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
  // A non-null junk pointer shows that GetStats really stores null instead of leaving the argument
  // alone.
  OrtKeyValuePairs* stats = reinterpret_cast<OrtKeyValuePairs*>(0x1);
  EXPECT_EQ(ort->GetStats(ort, &stats), nullptr);
  EXPECT_EQ(stats, nullptr);
  EXPECT_EQ(a.stats_requests, 1u);
}

TEST_F(AllocatorTest, AllocCountsTracksAndFrees) {
  SottoOrtAllocator a(mem_);
  OrtAllocator* ort = a.ort();
  const uint64_t before = g_debug_alloc_size.load();
  // A request for zero bytes still gets an address of its own, with a header, so its total is 32.
  void* zero = ort->Alloc(ort, 0);
  void* ten = ort->Alloc(ort, 10);
  ASSERT_NE(zero, nullptr);
  ASSERT_NE(ten, nullptr);
  EXPECT_NE(zero, ten);
  EXPECT_EQ(header_of(zero).total, 32u);
  EXPECT_EQ(header_of(zero).tag, 0x71a3beefu);
  EXPECT_EQ(header_of(ten).total, 42u);
  for (unsigned char c : header_of(ten).rest) EXPECT_EQ(c, 0);
  EXPECT_EQ(std::string(static_cast<const char*>(ten), 10), std::string(10, '\0'));  // zero-filled
  // This counter holds the requested bytes (0 + 10), while the global total and bytes_freed
  // include the headers: 32 + 42 = 74.
  EXPECT_EQ(a.bytes_allocated, 10u);
  EXPECT_EQ(g_debug_alloc_size.load(), before + 74);
  EXPECT_EQ(a.live_blocks.size(), 2u);
  EXPECT_EQ(a.live_blocks.at(ten), 10u);

  ort->Free(ort, zero);
  EXPECT_EQ(a.live_blocks.count(zero), 0u);
  EXPECT_EQ(a.bytes_freed, 32u);
  ort->Free(ort, ten);
  EXPECT_TRUE(a.live_blocks.empty());
  EXPECT_EQ(a.bytes_freed, 74u);
  EXPECT_EQ(g_debug_alloc_size.load(), before);

  ort->Free(ort, nullptr);
  EXPECT_EQ(a.bytes_freed, 74u);
}

TEST_F(AllocatorTest, ReserveAndAllocOnStreamAreCountedButNotTracked) {
  SottoOrtAllocator a(mem_);
  OrtAllocator* ort = a.ort();
  void* reserved = ort->Reserve(ort, 100);
  void* streamed = ort->AllocOnStream(ort, 7, nullptr);
  EXPECT_EQ(a.bytes_reserved, 100u);
  EXPECT_EQ(a.bytes_allocated_on_stream, 7u);
  EXPECT_EQ(a.bytes_allocated, 0u);
  EXPECT_TRUE(a.live_blocks.empty());
  EXPECT_EQ(header_of(reserved).total, 132u);
  // Neither block is in live_blocks, so the freed sizes have to come from the headers: 100 + 32 =
  // 132 and 7 + 32 = 39.
  ort->Free(ort, reserved);
  ort->Free(ort, streamed);
  EXPECT_EQ(a.bytes_freed, 132u + 39u);
  EXPECT_TRUE(a.live_blocks.empty());
}

TEST_F(AllocatorTest, ForeignPointerIsReportedAndNotFreed) {
  SottoOrtAllocator a(mem_);
  OrtAllocator* ort = a.ort();
  // A block laid out like ours but with a wrong tag, recorded in the map.
  std::vector<unsigned char> foreign(64, 0);
  const uint32_t bad_tag = 0x12345678;
  // Offset 8 is the place of the tag, right after the 64-bit total.
  std::memcpy(foreign.data() + 8, &bad_tag, sizeof bad_tag);
  void* p = foreign.data() + 32;
  // The map entry makes p look like a known block. The vector owns the memory, so a real release
  // here would corrupt the heap.
  a.live_blocks[p] = 32;
  const uint64_t before = g_debug_alloc_size.load();
  ::testing::internal::CaptureStderr();
  ort->Free(ort, p);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One Free gives two messages, since the size lookup and the release both check the tag.
  EXPECT_THAT(err, HasSubstr("(): Error: debug_alloc_get_size: Invalid magic number: got 0x12345678, expected "
                             "0x71a3beef\n"));
  EXPECT_THAT(err, HasSubstr("(): Error: DEBUG_FREE: Invalid magic number: got 0x12345678, expected 0x71a3beef at "));
  EXPECT_THAT(err, HasSubstr(" SottoFree\n"));
  EXPECT_EQ(a.bytes_freed, 0u);
  EXPECT_EQ(g_debug_alloc_size.load(), before);
  // The entry leaves the map even though the block is refused.
  EXPECT_TRUE(a.live_blocks.empty());
}

TEST_F(AllocatorTest, RunningTotalHoldsUnderConcurrentModels) {
  // Each model uses its own allocator from its own thread; the process-wide
  // total is shared by all of them.
  const uint64_t before = g_debug_alloc_size.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      SottoOrtAllocator a(mem_);
      OrtAllocator* ort = a.ort();
      // One pass adds and removes 33 bytes (1 + 32). With a counter that is not atomic, updates
      // could get lost among the 80000 pairs and leave a difference.
      for (int i = 0; i < 20000; ++i) ort->Free(ort, ort->Reserve(ort, 1));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(g_debug_alloc_size.load(), before);
}

TEST_F(AllocatorTest, SessionNamesComeFromTheAllocator) {
  // The way the models use it: input names allocated by the runtime through
  // the allocator and released through its Free.
  const std::string path = std::string(QV_TEST_MODELS_DIR) + "/vad/scripted.onnx";
  OrtEnv* env = nullptr;
  ASSERT_EQ(allocator_api()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "alloc", &env), nullptr);
  OrtSessionOptions* options = nullptr;
  ASSERT_EQ(allocator_api()->CreateSessionOptions(&options), nullptr);
  OrtSession* session = nullptr;
  ASSERT_EQ(allocator_api()->CreateSession(env, path.c_str(), options, &session), nullptr);
  SottoOrtAllocator a(mem_);
  char* name = nullptr;
  // The runtime obtains the memory for the name from the allocator's Alloc, which is why the name
  // shows up in live_blocks.
  ASSERT_EQ(allocator_api()->SessionGetInputName(session, 1, a.ort(), &name), nullptr);
  EXPECT_STREQ(name, "state");
  EXPECT_EQ(a.live_blocks.size(), 1u);
  a.Free(a.ort(), name);
  EXPECT_TRUE(a.live_blocks.empty());
  // With a single block, the freed total exceeds the requested size by exactly one header.
  EXPECT_EQ(a.bytes_freed, a.bytes_allocated + 32);
  // The environment goes last because it has to outlive the session created from it.
  allocator_api()->ReleaseSession(session);
  allocator_api()->ReleaseSessionOptions(options);
  allocator_api()->ReleaseEnv(env);
}

}  // namespace
