// Random numbers that are the same wherever the code is built: the property test's inputs
// and the benchmark's come from here.
#pragma once

#include <random>

namespace bst_draw {

// Returns a number from lo to hi, drawn from rng's raw output. std::mt19937's output is the
// same with every standard library, where the library's distributions are each its own, so a
// seed gives the same numbers with any compiler and library.
template <typename Number>
Number draw(std::mt19937& rng, Number lo, Number hi) {
    const auto span = static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo) + 1;
    // Below 2^32, as rng's output is, so a long long holds it; lo plus it lies from lo to hi,
    // so every conversion keeps its value and none rests on what a compiler chooses to do.
    const auto offset = static_cast<long long>(rng() % span);
    return static_cast<Number>(static_cast<long long>(lo) + offset);
}

}  // namespace bst_draw
