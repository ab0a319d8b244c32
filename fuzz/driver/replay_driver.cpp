// Runs a fuzz target without libFuzzer: every file under the given paths, then a
// fixed number of deterministic mutations of them, so the target's invariants are
// checked on each test run under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Works on its own copy of the seed, so the stored seeds stay intact, and applies 1 to 4 edits in
// a row. Each edit starts from the result of the one before.
std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 4);
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds; ++i) {
    // Drawn again each round because the length may have changed. It is below the size unless the
    // text is empty, so insert, erase and substr never get a position past the end.
    std::size_t pos = s.empty() ? 0 : rng() % s.size();
    switch (op(rng)) {
      case 0:
        if (!s.empty()) s[pos] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(pos, 1, static_cast<char>(rng()));
        break;
      case 2:
        if (!s.empty()) s.erase(pos, 1 + rng() % 8);
        break;
      case 3:
        if (!s.empty()) s.insert(pos, s.substr(rng() % s.size(), 1 + rng() % 16));
        break;
      default:
        // Cuts the text at pos. As pos is below the size, this never grows it.
        s.resize(pos);
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The empty seed keeps the list non-empty, so the modulo by seeds.size() below can't divide by
  // zero even with no arguments.
  std::vector<std::string> seeds{""};
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(argv[i], ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      seeds.push_back(ss.str());
    }
  }
  std::mt19937 rng(12345);
  const char* env = std::getenv("KEL_FUZZ_ITERATIONS");
  // Text that isn't a number gives 0, and then only the seeds run.
  long iterations = env ? std::atol(env) : 20000;
  for (const auto& seed : seeds) run(seed);
  for (long i = 0; i < iterations; ++i) run(mutate(seeds[rng() % seeds.size()], rng));
  std::printf("%zu seeds, %ld mutations\n", seeds.size(), iterations);
  return 0;
}
