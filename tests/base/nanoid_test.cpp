#include "base/errors.hpp"
#include "base/nanoid.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <string>

namespace nanoid_test {
namespace {

using test_support::errorOf;

// Pearson's statistic of `count` characters drawn from `alphabet`. A biased draw (a modulo
// instead of the rejection step, or a mask one bit too small) pushes it far above the bound.
double chiSquare(std::string_view alphabet, std::size_t ids, std::size_t size) {
    std::array<std::size_t, 256> seen{};
    std::size_t total = 0;
    for (std::size_t i = 0; i < ids; ++i) {
        for (const char c : nanoid::generate(alphabet, size)) {
            const auto pos = alphabet.find(c);
            EXPECT_NE(pos, std::string_view::npos) << "character outside the alphabet";
            if (pos != std::string_view::npos) {
                ++seen[pos];
            }
            ++total;
        }
    }
    const double expected = static_cast<double>(total) / static_cast<double>(alphabet.size());
    double statistic = 0;
    for (std::size_t k = 0; k < alphabet.size(); ++k) {
        const double d = static_cast<double>(seen[k]) - expected;
        statistic += d * d / expected;
    }
    return statistic;
}

} // namespace

TEST(Nanoid, NextPow2Mask) {
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {0, 0},   {1, 0},    {2, 1},     {3, 3},     {10, 15},   {36, 63},   {63, 63},
        {64, 63}, {65, 127}, {255, 255}, {256, 255}, {257, 511}, {511, 511},
    };
    for (const auto& [n, mask] : cases) {
        EXPECT_EQ(nanoid::nextPow2Mask(n), mask) << "n = " << n;
    }
}

TEST(Nanoid, DefaultIdsHaveTheShapeAndDoNotRepeat) {
    const std::regex shape("^[0-9A-Za-z_-]{21}$");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = nanoid::generateDefault();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

// Fixed bounds far in the tail: for 63 degrees of freedom the statistic exceeds 150 with a
// probability below 1e-8, for 35 degrees of freedom it exceeds 100 with one below 1e-7.
TEST(Nanoid, CharactersAreUniformOverTheAlphabet) {
    EXPECT_LT(chiSquare(nanoid::kDefaultAlphabet, 5000, 21), 150.0);
    // 36 symbols under mask 63: the rejection step must not skew the low indexes.
    EXPECT_LT(chiSquare("0123456789abcdefghijklmnopqrstuvwxyz", 4800, 21), 100.0);
}

TEST(Nanoid, AlphabetAndSizeLimits) {
    EXPECT_EQ(nanoid::generate(nanoid::kDefaultAlphabet, 0), "");
    EXPECT_EQ(nanoid::generate("x", 5), "xxxxx");
    EXPECT_EQ(nanoid::generate(nanoid::kDefaultAlphabet, 1000).size(), 1000u);

    std::string all_bytes;
    for (int b = 0; b < 256; ++b) {
        all_bytes.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(nanoid::generate(all_bytes, 64).size(), 64u);

    EXPECT_EQ(errorOf([] { nanoid::generate("", 3); }), Error::ValueOutOfRange);
    EXPECT_EQ(errorOf([&] { nanoid::generate(all_bytes + "x", 3); }), Error::ValueOutOfRange);
}
} // namespace nanoid_test
