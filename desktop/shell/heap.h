#pragma once

// How the desktop program's heap is set up, before anything large is allocated. A header of its
// own so that a benchmark of the program's state can run on the same heap.

#include <malloc.h>

namespace quillnest::shell {

// Blocks of 256 KiB and more are always mapped on their own and unmapped when freed. By
// default glibc raises that threshold to the size of each large block freed, so after the first
// list answer of a large vault (13 MB, copied on its way to the page) later ones came from the
// heap, whose freed middle it keeps.
inline void set_up_program_heap() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace quillnest::shell
