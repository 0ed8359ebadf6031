// The allocator setting of the host programs (glibc's mallopt).
#include "runtime/allocator.hpp"

#include <malloc.h>

namespace dovra::runtime {

void return_large_blocks_to_system() {
  // It only fails for a value beyond glibc's maximum, which this is not.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThresholdBytes));
}

}  // namespace dovra::runtime
