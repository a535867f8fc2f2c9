// Runs a fuzz target's entry point over random inputs drawn from a fixed seed, for builds
// without libFuzzer (the gcc and sanitizer test builds): the target's own checks abort on a
// fault, and the seed printed with the count replays the run.
//   <program> [--seed N] [--seconds S] [--max-len BYTES]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  double seconds = 10;
  std::size_t max_len = 4096;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::strtod(argv[i + 1], nullptr);
    } else if (std::strcmp(argv[i], "--max-len") == 0) {
      max_len = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (max_len == 0) max_len = 1;
  std::mt19937_64 random(seed);
  // Lengths spread over every power of two up to the limit: short inputs make small graphs,
  // which are most of what a fault needs.
  std::uniform_int_distribution<int> bits(0, 63 - __builtin_clzll(max_len));
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::uint8_t> input;
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::size_t top = std::size_t{1} << bits(random);
    input.resize(1 + random() % std::min(top, max_len));
    for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  std::printf("%llu inputs from seed %llu passed\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(seed));
  return 0;
}
