/*
 * Tests the bitmap wrapper, above all its two serialised forms: the plain portable one, whose
 * bytes follow the containers as they are, and the stable one, whose bytes follow the set of
 * values alone. The tests build equal sets by different routes, compare the bytes and read them
 * back. Damaged input must end in a Failure and print nothing.
 */
#include "base/errors.hpp"
#include "store/roaring.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <random>

namespace roaring_test {
using roaring::Bitmap;

TEST(RoaringBitmap, StableBytesDoNotDependOnCallerState) {
    std::vector<std::uint32_t> values;
    for (std::uint32_t v = 1000; v < 6000; ++v) {
        values.push_back(v); // a long run: run containers win
    }
    values.push_back(70000);
    values.push_back(4000000000u);

    Bitmap plain = Bitmap::fromSlice(values);
    // This copy is optimised by hand and gives the bytes that the stable form has to produce
    // without help from the caller.
    Bitmap optimised = Bitmap::fromSlice(values);
    optimised.runOptimize();
    optimised.shrinkToFit();
    // Built one by one, with removals and re-additions, so its containers carry spare capacity.
    Bitmap churned;
    // Goes from the highest value down and adds each neighbour too, so the containers grow in a
    // different order and hold values that have to go again.
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        churned.add(*it);
        churned.add(*it + 1);
    }
    // For the long run a neighbour is the next value itself: removing v + 1 for 1000 to 5999 takes
    // out 1001 to 6000 and leaves only 1000. The loop after this one puts the lost values back.
    for (auto v : values) {
        churned.remove(v + 1);
    }
    for (auto v : values) {
        churned.add(v);
    }

    const std::string expected = optimised.serializePortable();
    EXPECT_EQ(plain.serializePortableStable(), expected);
    EXPECT_EQ(churned.serializePortableStable(), expected);
    // The caller's bitmap is left as it was.
    EXPECT_NE(plain.serializePortable(), expected);
    EXPECT_EQ(Bitmap::deserializePortable(expected).toArray(), values);
}

TEST(RoaringBitmap, StableBytesDoNotDependOnContainerKinds) {
    // {2,3,5,6} takes 10 bytes both as two runs and as a four-entry array.
    const std::vector<std::uint32_t> values{2, 3, 5, 6, 70000, 70001, 70003, 70004};
    // 70000 and its neighbours lie above 65535 and so fall into a second container, with the same
    // gaps as the first. The tie between the two kinds is thus tested twice.
    Bitmap fresh = Bitmap::fromSlice(values);
    Bitmap as_runs = Bitmap::fromSlice(values);
    as_runs.runOptimize();
    // Reading back the optimised bytes gives a bitmap that starts from run containers, while fresh
    // was built from a list of values.
    Bitmap read_back = Bitmap::deserializePortable(as_runs.serializePortable());
    EXPECT_EQ(read_back.serializePortableStable(), fresh.serializePortableStable());
}

TEST(RoaringBitmap, EmptyBitmapSerialisesToTheEmptySetNotToNothing) {
    Bitmap empty;
    const std::string bytes = empty.serializePortableStable();
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(Bitmap::deserializePortable(bytes).isEmpty());
}

TEST(RoaringBitmap, TruncatedOrGarbageBlobFailsQuietly) {
    // Array, run and bitset containers, with and without the run-container header.
    std::vector<std::uint32_t> values{1, 2, 3, 100000, 200000};
    // 2000 consecutive values lie within one container and make a single run.
    for (std::uint32_t v = 300000; v < 302000; ++v) {
        values.push_back(v);
    }
    // Every third value from 400000 up puts 19584 values into one container, far more than the
    // 4096 an array container may hold, and no two of them adjoin. That container has to be a
    // bitset.
    for (std::uint32_t v = 400000; v < 460000; v += 3) {
        values.push_back(v);
    }
    Bitmap b = Bitmap::fromSlice(values);
    test_support::StderrCapture capture;
    // Cuts at each of the first 64 bytes, where the headers are, and then every 97 bytes to keep
    // the test short. The full length is left out, since that blob is valid.
    for (const std::string& bytes : {b.serializePortable(), b.serializePortableStable()})
        for (std::size_t cut = 0; cut < bytes.size(); cut += (cut < 64 ? 1 : 97)) {
            try {
                Bitmap::deserializePortable(std::string_view(bytes).substr(0, cut));
                ADD_FAILURE() << "truncated at " << cut << " was accepted";
            } catch (const Failure& f) {
                EXPECT_EQ(f.code(), Error::DeserializeFailed);
            }
        }
    EXPECT_THROW(Bitmap::deserializePortable("\xff\xff\xff\xff\xff\xff\xff\xff"), Failure);
    // Refusing a blob is the caller's to report; nothing may reach standard error.
    EXPECT_EQ(capture.take(), "");
}

TEST(RoaringBitmap, SetOperations) {
    Bitmap a = Bitmap::fromSlice(std::vector<std::uint32_t>{1, 2, 3, 4});
    Bitmap b = Bitmap::fromSlice(std::vector<std::uint32_t>{3, 4, 5});
    EXPECT_EQ(a.andNew(b).toArray(), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(a.andNotNew(b).toArray(), (std::vector<std::uint32_t>{1, 2}));
    // The union works in place, so it is done on a clone. It gives {1,2,3,4,5}, and intersecting
    // that with b leaves {3,4,5}.
    Bitmap c = a.clone();
    c.orInPlace(b);
    EXPECT_EQ(c.cardinality(), 5u);
    c.andInPlace(b);
    EXPECT_EQ(c.toArray(), (std::vector<std::uint32_t>{3, 4, 5}));
    EXPECT_TRUE(c.contains(5));
    EXPECT_FALSE(c.contains(1));
}

TEST(RoaringBitmap, OrShiftedChunkAddsTheChunkOffset) {
    Bitmap target = Bitmap::fromSlice(std::vector<std::uint32_t>{7});
    Bitmap chunk = Bitmap::fromSlice(std::vector<std::uint32_t>{0, 1, 255});
    // The offset is 3 * 256 = 768, so 0, 1 and 255 arrive as 768, 769 and 1023. The 7 already in
    // the target stays where it is.
    target.orShiftedChunkInPlace(chunk, 3u << 8);
    EXPECT_EQ(target.toArray(), (std::vector<std::uint32_t>{7, 768, 769, 1023}));
}
} // namespace roaring_test
