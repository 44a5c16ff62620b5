#include "base/text_hash.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "support/std_hash_collisions.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace text_hash_test {
namespace {

constexpr std::size_t kKeys = 400;

const std::vector<std::string>& collidingKeys() {
    static const std::vector<std::string> keys = std_hash_collisions::keys(kKeys);
    return keys;
}

TEST(TextHash, KeysCollidingUnderStdHashSpreadOverBuckets) {
    const std::vector<std::string>& keys = collidingKeys();
    // The premise: one std::hash value for all of them, and no two alike.
    ASSERT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), kKeys);
    std::set<std::size_t> std_values;
    for (const std::string& key : keys) {
        std_values.insert(std::hash<std::string>{}(key));
    }
    ASSERT_EQ(std_values.size(), 1u);

    // The keyed hash gives each its own value, the same on every call...
    std::set<std::uint64_t> keyed_values;
    for (const std::string& key : keys) {
        EXPECT_EQ(text_hash::hash(key), text_hash::hash(key));
        EXPECT_EQ(text_hash::hash(key), wyhash::hash(text_hash::secret(), key));
        keyed_values.insert(text_hash::hash(key));
    }
    EXPECT_EQ(keyed_values.size(), kKeys);

    // ...and spreads them over the slots of a power-of-two table (the JSON reader's probe
    // start) and over a standard container's buckets as uniformly random values would: 400 keys
    // in 1024 slots leave a slot with 9 or more with a probability of about 1e-6.
    std::vector<int> slots(1024, 0);
    for (const std::string& key : keys) {
        ++slots[text_hash::hash(key) & (slots.size() - 1)];
    }
    EXPECT_LT(*std::max_element(slots.begin(), slots.end()), 9);

    std::unordered_set<std::string, text_hash::Hash, std::equal_to<>> keyed(keys.begin(),
                                                                            keys.end());
    std::unordered_set<std::string> unkeyed(keys.begin(), keys.end());
    std::size_t keyed_longest = 0;
    for (std::size_t b = 0; b < keyed.bucket_count(); ++b) {
        keyed_longest = std::max(keyed_longest, keyed.bucket_size(b));
    }
    EXPECT_LT(keyed_longest, 9u);
    EXPECT_EQ(unkeyed.bucket_size(unkeyed.bucket(keys.front())), kKeys);
    // Transparent lookup: a view finds the stored text.
    EXPECT_EQ(keyed.count(std::string_view(keys[7])), 1u);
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
