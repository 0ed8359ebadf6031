// The host programs' allocator setting, as glibc applies it: after a thread freed one large block, the
// next ones it frees still go back to the system.
#include "runtime/allocator.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace dovra::runtime {
namespace {

// Touched, so that the compiler cannot leave the allocation out.
void* filled_block(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block != nullptr) std::memset(block, 1, bytes);
  return block;
}

std::size_t held_from_system() {
  const struct mallinfo2 info = mallinfo2();
  return info.arena + info.hblkhd;
}

// Left to itself glibc raises its threshold to a freed block's size, after which blocks up to that size
// come from the thread's arena and stay there when freed: with the blocking pool's many threads, each
// kept the peak of the largest replies it had read.
TEST(Allocator, ABlockFreedAfterALargerOneIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  return_large_blocks_to_system();
  // On a thread of its own, as on a pool thread.
  std::thread([] {
    for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{12} << 20}) {
      SCOPED_TRACE(bytes);
      std::free(filled_block(std::size_t{16} << 20));
      const std::size_t held = held_from_system();
      std::free(filled_block(bytes));
      // What the arena may keep of its top when it gives the rest back.
      EXPECT_LE(held_from_system(), held + kMapThresholdBytes);
    }
  }).join();
}

}  // namespace
}  // namespace dovra::runtime
