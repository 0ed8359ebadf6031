// The process's allocator setting for the host programs: large blocks go back to the system when they are
// freed, whichever thread freed them, so that a flood of large replies leaves no memory behind.
#pragma once

#include <cstddef>

namespace dovra::runtime {

// glibc's own starting value. Blocks this large or larger are mapped on their own and unmapped on free.
// Left alone, glibc raises the threshold to the size of each large block freed (up to 32 MiB), after
// which such blocks come from the per-thread arenas, and the blocking pool's many threads each keep their
// own peak: hundreds of MB after a run of 10 MiB replies. Fixing it keeps that rise from happening.
inline constexpr std::size_t kMapThresholdBytes = 128 * 1024;

// Called once at the start of a host program, before its threads start.
void return_large_blocks_to_system();

}  // namespace dovra::runtime
