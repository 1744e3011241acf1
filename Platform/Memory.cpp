/*
 * Caps the number of malloc arenas and trims freed memory.
 */
#include "Platform/Memory.h"

#include <malloc.h>

namespace Platform::Memory {

void limitHeaps() { ::mallopt(M_ARENA_MAX, 2); }

void releaseFreed() { ::malloc_trim(0); }

}  // namespace Platform::Memory
