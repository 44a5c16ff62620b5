#include "base/text_hash.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/wyhash.hpp"
#include "support/std_hash_collisions.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace text_hash_test {
namespace {

constexpr std::size_t kKeys = 400;

const std::vector<std::string>& collidingKeys() {
    static const std::vector<std::string> keys = std_hash_collisions::keys(kKeys);
    return keys;
}

// 16-byte keys whose first word (bytes 0-3 and 8-11 of a 16-byte input) equals wyhash's first
// constant: the factor it meets is zero, so plain wyhash gives all of them one value under every
// seed. No UTF-8 text holds them, but a text read from a byte array or a file may.
std::vector<std::string> seedCancellingKeys() {
    std::vector<std::string> keys;
    for (std::uint32_t i = 0; i < kKeys; ++i) {
        std::string key("\xd1\x7e\x03\xe7....\xdb\x28\xb4\xa0....", 16);
        for (int byte = 0; byte < 4; ++byte) {
            key[4 + byte] = static_cast<char>((i * 2654435761U) >> (8 * byte));
            key[12 + byte] = static_cast<char>(i >> (8 * byte));
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

// How many distinct values `hash` gives the keys.
template <typename Hash>
std::size_t distinctValues(const std::vector<std::string>& keys, Hash hash) {
    std::set<std::uint64_t> values;
    for (const std::string& key : keys) {
        values.insert(hash(key));
    }
    return values.size();
}

TEST(TextHash, KeysCollidingUnderPublicHashesSpreadOverBuckets) {
    struct Family {
        const char* label;
        std::vector<std::string> keys;
        // The premise: the public hash these keys were made against gives them one value.
        std::function<std::uint64_t(const std::string&)> public_hash;
    };
    const Family families[] = {
        {"std::hash", collidingKeys(),
         [](const std::string& key) { return std::hash<std::string>{}(key); }},
        {"wyhash, seed 0", seedCancellingKeys(),
         [](const std::string& key) { return wyhash::hash(0, key); }},
        {"wyhash, another seed", seedCancellingKeys(),
         [](const std::string& key) { return wyhash::hash(0x9e3779b97f4a7c15ULL, key); }},
    };
    for (const Family& family : families) {
        const std::vector<std::string>& keys = family.keys;
        ASSERT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), kKeys) << family.label;
        ASSERT_EQ(distinctValues(keys, family.public_hash), 1u) << family.label;

        // The keyed hash gives each its own value, which depends on the bytes alone, not on where
        // they lie: a copy at an odd address, in a longer buffer, hashes alike...
        EXPECT_EQ(distinctValues(keys, text_hash::hash), kKeys) << family.label;
        for (const std::string& key : keys) {
            const std::string shifted = "x" + key + "yz";
            EXPECT_EQ(text_hash::hash(std::string_view(shifted).substr(1, key.size())),
                      text_hash::hash(key))
                << family.label;
        }

        // ...and spreads them over the slots of a power-of-two table (the JSON reader's probe
        // start) and over a standard container's buckets as uniformly random values would: 400
        // keys in 1024 slots leave a slot with 9 or more with a probability of about 1e-6.
        std::vector<int> slots(1024, 0);
        for (const std::string& key : keys) {
            ++slots[text_hash::hash(key) & (slots.size() - 1)];
        }
        EXPECT_LT(*std::max_element(slots.begin(), slots.end()), 9) << family.label;

        const std::unordered_set<std::string, text_hash::Hash, std::equal_to<>> keyed(keys.begin(),
                                                                                      keys.end());
        std::size_t longest = 0;
        for (std::size_t b = 0; b < keyed.bucket_count(); ++b) {
            longest = std::max(longest, keyed.bucket_size(b));
        }
        EXPECT_LT(longest, 9u) << family.label;
        // Transparent lookup: a view finds the stored text.
        EXPECT_EQ(keyed.count(std::string_view(keys[7])), 1u) << family.label;
    }
}

std::string objectOf(const std::vector<std::string>& names) {
    std::string text = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "\"" : ",\"") + names[i] + "\":" + std::to_string(i);
    }
    return text + "}";
}

TEST(TextHash, JsonReaderChecksCollidingMemberNames) {
    const std::vector<std::string>& keys = collidingKeys();
    struct Case {
        const char* label;
        // The key at this position is named again after all the others; none: all distinct.
        std::optional<std::size_t> repeat;
        bool allow_duplicates;
        std::optional<Error> error;
    };
    const Case cases[] = {
        {"distinct", std::nullopt, false, std::nullopt},
        {"first named again", 0, false, Error::DuplicateField},
        {"one in the middle named again", kKeys / 2, false, Error::DuplicateField},
        {"last named again", kKeys - 1, false, Error::DuplicateField},
        {"repeat allowed", 3, true, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names = keys;
        if (c.repeat) {
            names.push_back(keys[*c.repeat]);
        }
        // Nested too, so that an index per open object is exercised, not only the outer one.
        const std::string object = objectOf(names);
        const std::string text = R"({"sql":"select 1","params":[)" + object + "," + object + "]}";
        json_reader::ParseOptions options;
        options.allow_duplicate_members = c.allow_duplicates;
        std::optional<json_reader::Value> parsed;
        const std::optional<Error> error =
            test_support::errorOf([&] { parsed = json_reader::parse(text, options); });
        EXPECT_EQ(error, c.error) << c.label;
        if (!c.error) {
            ASSERT_TRUE(parsed.has_value()) << c.label;
            const json_reader::Value& first = parsed->find("params")->items.at(0);
            ASSERT_EQ(first.members.size(), names.size()) << c.label;
            for (std::size_t i = 0; i < names.size(); ++i) {
                EXPECT_EQ(first.members[i].first, names[i]) << c.label;
                EXPECT_EQ(first.members[i].second.text, std::to_string(i)) << c.label;
            }
            EXPECT_EQ(json_reader::isValid(text), !c.repeat.has_value()) << c.label;
        }
    }
}

} // namespace
} // namespace text_hash_test
