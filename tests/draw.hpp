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
    const auto from = static_cast<unsigned long long>(lo);
    const auto span = static_cast<unsigned long long>(hi) - from + 1;
    return static_cast<Number>(from + rng() % span);
}

}  // namespace bst_draw
