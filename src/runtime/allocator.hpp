// The process's allocator setting for the host programs: large blocks go back to the system when they are
// freed, whichever thread freed them, and the smaller blocks of a large reply once it has been let go, so
// that a flood of large replies leaves no memory behind.
#pragma once

#include <cstddef>

namespace dovra::runtime {

// glibc's own starting value. Blocks this large or larger that free memory cannot serve are mapped on
// their own and unmapped on free. Left alone, glibc raises the threshold to the size of each large block
// freed (up to 32 MiB), after which such blocks come from the per-thread arenas, which keep them when
// freed: the blocking pool's 16 threads each keep their own peak, 436 MB in all after 10 MiB bodies grown
// and copied on them (bench/inbox_memory.cpp). Fixing it costs a large block its pages afresh each time
// (a fifth to two fifths more processor time per 10 MiB reply there); the host allocates them rarely.
inline constexpr std::size_t kMapThresholdBytes = 128 * 1024;

// Called once at the start of a host program, before its threads start.
void return_large_blocks_to_system();

// Gives the pages of every freed block, in every thread's arena, back to the system. Blocks under the map
// threshold stay with the arena of the thread that allocated them, and glibc returns an arena's memory by
// itself only from its top, above everything still in use: one small block allocated while a large reply
// was held, and kept (an entry of the seen-envelope memory, say), keeps all the reply's freed memory
// below it. The blocking pool's 16 threads each kept the most one reply had taken on it that way, 16 MB
// for a reply of 500 offers of 12 KiB, 260 MB in all (bench/inbox_memory.cpp). The call walks the
// arenas' free blocks, so it is for after something that large has been let go, not for every free.
void give_back_freed_memory();

}  // namespace dovra::runtime
