// The list of lines a run asks for ahead: runs keep their lines wherever they lie, what does not
// fit is left out, and asking for lines that went (freed or unmapped) does no harm.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "exec_graph_runner/values/warm_lines.hpp"

namespace exec_graph_runner {
namespace {

template <std::size_t N>
std::vector<std::uintptr_t> lines_of(const WarmLines<N>& list) {
  std::vector<std::uintptr_t> out;
  list.each_line([&](const void* at) { out.push_back(reinterpret_cast<std::uintptr_t>(at)); });
  return out;
}

struct alignas(64) Block {
  char bytes[64 * 80];
};

TEST(WarmLines, RunsKeepTheirLines) {
  auto block = std::make_unique<Block>();
  const auto base = reinterpret_cast<std::uintptr_t>(block->bytes);
  struct Add {
    std::size_t offset, bytes, max_lines;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    std::size_t runs;
    std::vector<std::size_t> lines;  // line numbers in the block
  } cases[] = {
      {"one byte", {{10, 1, 8}}, 1, {0}},
      {"straddling two lines", {{60, 8, 8}}, 1, {0, 1}},
      {"capped", {{0, 64 * 20, 3}}, 1, {0, 1, 2}},
      {"two runs in their order", {{640, 64, 8}, {0, 128, 8}}, 2, {10, 0, 1}},
      {"the longest run", {{0, 64 * 80, 64}}, 1, {}},
      {"nothing for null or empty", {{0, 0, 8}, {0, 64, 0}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = std::make_unique<WarmLines<8>>();
    for (const Add& add : c.adds) list->add(block->bytes + add.offset, add.bytes, add.max_lines);
    EXPECT_EQ(list->size(), c.runs);
    std::vector<std::uintptr_t> expected;
    for (std::size_t line : c.lines) expected.push_back(base + 64 * line);
    if (c.lines.empty() && c.runs == 1) {
      for (std::size_t line = 0; line < 64; ++line) expected.push_back(base + 64 * line);
    }
    EXPECT_EQ(lines_of(*list), expected);
  }
  WarmLines<4> none;
  none.add(nullptr, 64);
  EXPECT_EQ(none.size(), 0u);
}

TEST(WarmLines, LeavesOutWhatItCannotHold) {
  auto block = std::make_unique<Block>();
  auto list = std::make_unique<WarmLines<3>>();
  for (std::size_t i = 0; i < 6; ++i) list->add(block->bytes + 64 * 2 * i, 1);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ(lines_of(*list).size(), 3u);
  // Another list's runs, taken as they are while they fit.
  WarmLines<4> joined;
  joined.add(block->bytes + 64 * 40, 128);
  joined.add_runs(*list);
  EXPECT_EQ(joined.size(), 4u);
  const std::vector<std::uintptr_t> taken = lines_of(joined);
  const auto base = reinterpret_cast<std::uintptr_t>(block->bytes);
  EXPECT_EQ(taken, (std::vector<std::uintptr_t>{base + 64 * 40, base + 64 * 41, base, base + 128,
                                                base + 256}));
  joined.add_runs(*list);
  EXPECT_EQ(joined.size(), 4u);
  // Anywhere in the address space, however far from the list.
  WarmLines<3> far;
  const auto here = reinterpret_cast<std::uintptr_t>(&far) & ~std::uintptr_t{63};
  far.add(reinterpret_cast<const void*>(here + (std::uintptr_t{8} << 30)), 64);
  far.add(reinterpret_cast<const void*>(here - (std::uintptr_t{8} << 30)), 64);
  const std::vector<std::uintptr_t> kept = lines_of(far);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], here + (std::uintptr_t{8} << 30));
  EXPECT_EQ(kept[1], here - (std::uintptr_t{8} << 30));
}

TEST(WarmLines, AskingForLinesThatWentDoesNoHarm) {
  auto on_heap = std::make_unique<WarmLines<4>>();
  {
    auto freed = std::make_unique<Block>();
    on_heap->add(freed->bytes, sizeof(Block), 64);
  }
  on_heap->prefetch();
  EXPECT_EQ(on_heap->size(), 1u);
  // A list on one page naming the next page, which is then unmapped.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* list = new (mapped) WarmLines<4>();
  char* gone = static_cast<char*>(mapped) + page;
  list->add(gone, page, 64);
  ASSERT_EQ(munmap(gone, page), 0);
  list->prefetch();
  EXPECT_EQ(list->size(), 1u);
  list->~WarmLines();
  ASSERT_EQ(munmap(mapped, page), 0);
}

}  // namespace
}  // namespace exec_graph_runner
