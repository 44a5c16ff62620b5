// The anchor of the exact vector channel's benchmarks: NumPy's brute force over a matrix held in
// memory (`scores = M @ q / (norms * |q|)` with the norms computed ahead, then a partial selection
// of the best k and a sort of those), written as a plain loop over a contiguous float matrix in
// single precision and vectorised as a BLAS kernel is (sixteen partial sums per row, compiled for
// the widest vector unit the machine has). Each benchmark program includes it once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vector_anchor {

struct FloatMatrix {
    std::vector<float> values;
    std::size_t rows = 0;
    std::size_t dims = 0;
    std::vector<float> norms;

    FloatMatrix(std::vector<float> row_major, std::size_t dimensions)
        : values(std::move(row_major)), rows(values.size() / dimensions), dims(dimensions),
          norms(rows) {
        for (std::size_t r = 0; r < rows; ++r) {
            float sum = 0.0F;
            for (std::size_t i = 0; i < dims; ++i) {
                sum += values[r * dims + i] * values[r * dims + i];
            }
            norms[r] = std::sqrt(sum);
        }
    }
};

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
static void
floatScores(const float* matrix, std::size_t rows, std::size_t dims, const float* query,
            const float* norms, float query_norm, float* scores) {
    constexpr std::size_t kLanes = 16;
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = matrix + r * dims;
        float lanes[kLanes] = {};
        std::size_t i = 0;
        for (; i + kLanes <= dims; i += kLanes) {
            for (std::size_t l = 0; l < kLanes; ++l) {
                lanes[l] += query[i + l] * row[i + l];
            }
        }
        float dot = 0.0F;
        for (; i < dims; ++i) {
            dot += query[i] * row[i];
        }
        for (const float lane : lanes) {
            dot += lane;
        }
        scores[r] = dot / (norms[r] * query_norm);
    }
}

// The row numbers of the best `k` rows, best first. `scores` and `order` are scratch space.
inline void topK(const FloatMatrix& m, std::span<const float> query, std::size_t k,
                 std::vector<float>& scores, std::vector<std::uint32_t>& order) {
    float query_norm = 0.0F;
    for (const float v : query) {
        query_norm += v * v;
    }
    scores.resize(m.rows);
    order.resize(m.rows);
    floatScores(m.values.data(), m.rows, m.dims, query.data(), m.norms.data(),
                std::sqrt(query_norm), scores.data());
    for (std::uint32_t r = 0; r < m.rows; ++r) {
        order[r] = r;
    }
    const auto better = [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b]; };
    k = std::min(k, order.size());
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k) - 1, order.end(),
                     better);
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), better);
}

} // namespace vector_anchor
