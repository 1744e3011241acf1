#pragma once
// The process's heap. glibc gives threads that meet at the allocator heaps of their own (up to eight
// per core), and a heap keeps the pages of what was freed in it for its next allocations. A program
// whose threads each in turn build and free a large structure (a listing of the whole drive) so grows
// by that structure's size per heap, for good. These two calls keep it to what it holds.
namespace Platform::Memory {

// Two heaps for the whole process. Takes effect for heaps made from now on: the first thing in main,
// before any thread starts.
void limitHeaps();

// Gives the free pages of every heap back to the system. For after a large structure was freed; it
// walks every heap under its lock, so it runs on a worker, not on the window's thread.
void releaseFreed();

}  // namespace Platform::Memory
