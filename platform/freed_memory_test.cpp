#include "platform/freed_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace brevanta {
namespace {

// Under a sanitizer its own allocator stands in for glibc's: there is nothing of glibc's to hold or give back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// What a link leaves behind: many mid-sized blocks made and freed on a thread of their own, with a few
// survivors scattered among them, so the arena cannot simply shrink from its top.
TEST(FreedMemoryTest, GivesTheFreedBlocksOfAThreadsArenaBack) {
  if (!kGlibcAllocator) GTEST_SKIP() << "a sanitizer's allocator replaces glibc's";
  constexpr size_t kBlock = 64 * 1024;
  constexpr size_t kBlocks = 1600;  // 100 MiB
  std::vector<void*> survivors;
  std::thread worker([&] {
    std::vector<void*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
    }
    for (size_t i = 0; i < kBlocks; ++i) {
      if (i % 100 == 99) {
        survivors.push_back(blocks[i]);
      } else {
        std::free(blocks[i]);
      }
    }
  });
  worker.join();
  const size_t before = residentBytes();
  returnFreedMemory();
  const size_t after = residentBytes();
  for (void* p : survivors) std::free(p);
  EXPECT_GT(before, after + 80 * 1024 * 1024) << before / 1024 << " KiB -> " << after / 1024 << " KiB";
}

// Pictures come and go on codec threads, a few kept for a while (the newest on screen, a reference): the
// freed ones must not stay resident, however many were freed before.
TEST(FreedMemoryTest, FreedPicturesLeaveNothingResident) {
  if (!kGlibcAllocator) GTEST_SKIP() << "a sanitizer's allocator replaces glibc's";
  keepLargeBlocksOutOfArenas();
  constexpr size_t kPicture = 1280 * 720 * 3 / 2;
  constexpr size_t kPictures = 40;
  std::vector<void*> kept;
  size_t before = 0;
  std::thread decoder([&] {
    for (int round = 0; round < 2; ++round) {
      if (round == 1) before = residentBytes();
      std::vector<void*> pictures;
      for (size_t i = 0; i < kPictures; ++i) {
        pictures.push_back(std::malloc(kPicture));
        std::memset(pictures.back(), 1, kPicture);
      }
      for (size_t i = 0; i < kPictures; ++i) {
        if (round == 1 && i % 10 == 9) {
          kept.push_back(pictures[i]);
        } else {
          std::free(pictures[i]);
        }
      }
    }
  });
  decoder.join();
  const size_t after = residentBytes();
  for (void* p : kept) std::free(p);
  // What is kept (4 pictures, 5.5 MB) and no more than a little besides.
  EXPECT_LT(after, before + 12 * 1024 * 1024) << before / 1024 << " KiB -> " << after / 1024 << " KiB";
}

}  // namespace
}  // namespace brevanta
