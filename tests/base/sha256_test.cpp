#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sha256_test {
namespace {

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Longer than one 64-byte block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Bytes that are not text must be hashed as given, the zero byte included.
        {std::string("a\0b", 3),
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256::hex(c.input), c.hex) << c.input.size();
    }
}

} // namespace
} // namespace sha256_test
