// The allocator's hold on memory that the program has already freed. glibc keeps freed blocks in its
// arenas for reuse; after a burst of large, short-lived buffers (a link's codecs, picture pools and
// peer connections) that can be tens of megabytes that no one uses, resident until the next burst.
#pragma once

namespace brevanta {

// Gives the free memory at the ends and in the middle of every arena back to the system. Takes the
// arenas' locks one by one, for a few milliseconds on a large heap: call it off the interface's thread.
void returnFreedMemory();

// Large blocks (pictures, codec buffers) mapped on their own and unmapped when freed, always. glibc does
// so by default only until the first such block is freed, then raises its threshold and keeps freed
// pictures in the arenas of the many codec and network threads, where they stay resident. Call once,
// first thing in main.
void keepLargeBlocksOutOfArenas();

}  // namespace brevanta
