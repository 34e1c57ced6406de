// How the process's heap gives memory back to the system. With glibc's
// defaults every thread that allocates may get an arena of its own (up to
// eight per core), each keeping the memory its thread freed, so the many
// short-lived threads of sync rounds and pages leave their memory behind.
// `configure` keeps one arena; `give_back` returns its free pages after a
// burst of work. One, not more: trimming gives back the free pages inside
// every arena, but the free space at the top of an arena other than the
// first stays mapped until it exceeds the trimming threshold, which grows
// with the largest block freed (twice a big message), so a second arena
// kept up to 9 MiB after every pull. The threshold above which a block is
// mapped on its own is left to adjust itself: fixing it (which setting any
// other threshold also does) makes a pull map and unmap each large message
// and halves its speed.
#pragma once

#include <malloc.h>

namespace tidepost::core::memory {

// The program's threads mostly wait on the network or the disk, and each
// keeps its own cache of small blocks, so sharing one arena costs little.
inline constexpr int kArenas = 1;

// The arena cap. Call once at start-up, before any other thread starts.
inline void configure() { mallopt(M_ARENA_MAX, kArenas); }

// Returns the heap's free pages to the system (all arenas).
inline void give_back() { malloc_trim(0); }

}  // namespace tidepost::core::memory
