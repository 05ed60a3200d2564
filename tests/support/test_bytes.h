// Reproducible test data for the integrity and codec suites.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

// n pseudo-random bytes, the same for the same seed.
inline std::vector<uint8_t> test_random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}
