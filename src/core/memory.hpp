// How the process's heap gives memory back to the system. With glibc's
// defaults every thread that allocates may get an arena of its own (up to
// eight per core), each keeping the memory its thread freed, and the
// threshold above which a block is mapped on its own rises with the largest
// block freed, so one big sync round or page leaves its memory in the heap
// for good. `configure` caps the arenas and fixes the thresholds;
// `give_back` returns the free pages of every arena after a burst of work.
#pragma once

#include <malloc.h>

namespace tidepost::core::memory {

// Few arenas: the program's threads mostly wait on the network or the disk,
// so contention on a shared arena costs little.
inline constexpr int kArenas = 2;
// Blocks from this size on are mapped on their own and unmapped when freed
// (mail bodies, raw messages, large JSON answers).
inline constexpr int kMapFrom = 256 * 1024;
// Free memory at the top of the main heap beyond this goes back at once.
inline constexpr int kTrimAbove = 1024 * 1024;

// The arena cap and the fixed mapping and trimming thresholds. Call once at
// start-up, before any other thread starts.
inline void configure() {
    mallopt(M_ARENA_MAX, kArenas);
    mallopt(M_MMAP_THRESHOLD, kMapFrom);
    mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

// Returns the heap's free pages to the system (all arenas).
inline void give_back() { malloc_trim(0); }

}  // namespace tidepost::core::memory
