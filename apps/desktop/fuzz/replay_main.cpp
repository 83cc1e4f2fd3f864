// Replays a fuzz target's corpus, then a fixed, seeded set of mutations of it, so the normal build's
// test run exercises every fuzz target without libFuzzer. Any crash or sanitizer report fails the test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Without the sanitizers only explicit aborts would fail a replay.
#if !defined(__SANITIZE_ADDRESS__)
#error "the replay is built with address and undefined-behaviour sanitizers"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::vector<uint8_t>> corpus;
    if (argc > 1 && std::filesystem::is_directory(argv[1])) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
            std::ifstream in(entry.path(), std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    std::sort(corpus.begin(), corpus.end());
    if (corpus.empty()) corpus.emplace_back();
    for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());

    std::mt19937 rng(20261215);
    const int rounds = 4000;
    for (int i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input = corpus[rng() % corpus.size()];
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
                case 0:  // flip a byte
                    if (!input.empty()) input[rng() % input.size()] = static_cast<uint8_t>(rng());
                    break;
                case 1:  // insert a byte
                    input.insert(input.begin() + (input.empty() ? 0 : rng() % (input.size() + 1)),
                                 static_cast<uint8_t>(rng()));
                    break;
                case 2:  // cut the tail
                    if (!input.empty()) input.resize(rng() % input.size());
                    break;
                default:  // splice another entry's tail
                    {
                        const auto& other = corpus[rng() % corpus.size()];
                        size_t from = other.empty() ? 0 : rng() % other.size();
                        input.insert(input.end(), other.begin() + static_cast<long>(from), other.end());
                    }
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replayed %zu corpus entries and %d mutations\n", corpus.size(), rounds);
    return 0;
}
