// The allocator setting of the host programs (glibc's mallopt), and giving freed memory back (malloc_trim).
#include "runtime/allocator.hpp"

#include <malloc.h>

namespace dovra::runtime {

void return_large_blocks_to_system() {
  // It only fails for a value beyond glibc's maximum, which this is not.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThresholdBytes));
}

void give_back_freed_memory() {
  // Its answer only says whether anything was given back.
  (void)malloc_trim(0);
}

}  // namespace dovra::runtime
