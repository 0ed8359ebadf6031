// The allocator setting of the host programs (glibc's mallopt).
#include "runtime/allocator.hpp"

#include <malloc.h>

namespace dovra::runtime {

bool return_large_blocks_to_system() {
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThresholdBytes)) == 1;
}

}  // namespace dovra::runtime
