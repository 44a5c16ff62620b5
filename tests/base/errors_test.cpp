// Error names are what users see in log lines and HTTP bodies, so they must survive the trip
// code -> name -> code unchanged and never collide.
#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace errors_test {
namespace {

// Checks the mapping between error codes and their text in both directions, and the exception that
// carries a code. The codes are expanded from QUELLFIN_ERROR_LIST, so an entry added there enters
// the round trip without an edit here. The other tests pin literal spellings, refused lookups and
// what raise throws, and share no state.
std::vector<Error> allCodes() {
    return {
#define QUELLFIN_ERROR_CODE(name) Error::name,
        QUELLFIN_ERROR_LIST(QUELLFIN_ERROR_CODE)
#undef QUELLFIN_ERROR_CODE
    };
}

TEST(ErrorsTest, EveryNameRoundTripsAndIsUnique) {
    // Holds views, not copies: the text behind each name must outlive its loop iteration.
    std::set<std::string_view> seen;
    // Starts empty, which sorts before every non-empty name, so the first order check passes.
    std::string_view previous;
    for (const Error code : allCodes()) {
        const std::string_view name = errorName(code);
        ASSERT_FALSE(name.empty());
        // The cast matters because isupper is undefined for a negative char.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name.front()))) << name;
        EXPECT_TRUE(seen.insert(name).second) << "duplicate name " << name;
        // The list is kept sorted so that merges of additions from several modules stay readable.
        EXPECT_LT(previous, name) << "list out of order at " << name;
        previous = name;

        Error back{};
        ASSERT_TRUE(errorFromName(name, back)) << name;
        EXPECT_EQ(back, code) << name;
    }
}

TEST(ErrorsTest, NamesAreExactText) {
    const struct {
        Error code;
        const char* text;
    } cases[] = {
        {Error::StepFailed, "StepFailed"},
        {Error::InvalidWorkspaceId, "InvalidWorkspaceId"},
        {Error::EntityNaturalKeyCollision, "EntityNaturalKeyCollision"},
        {Error::Forbidden, "Forbidden"},
        {Error::WsTableMissing, "WsTableMissing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorName(c.code), c.text);
        const Failure failure(c.code, "detail for the log");
        // Compares characters; EXPECT_EQ on two C strings would compare pointers.
        EXPECT_STREQ(failure.what(), c.text);
        EXPECT_EQ(failure.code(), c.code);
        EXPECT_EQ(failure.detail(), "detail for the log");
    }
}

TEST(ErrorsTest, UnknownNamesAreNotFound) {
    // Near misses: wrong case, a trailing space and a bare prefix must not match StepFailed.
    for (const char* text : {"", "NoSuchError", "stepfailed", "StepFailed ", "Step"}) {
        Error out = Error::OutOfMemory;
        EXPECT_FALSE(errorFromName(text, out)) << '"' << text << '"';
        EXPECT_EQ(out, Error::OutOfMemory) << "output touched for " << text;
    }
}

TEST(ErrorsTest, RaiseThrowsFailureWithCode) {
    try {
        raise(Error::TableIdConflict);
        // Reached only if raise returns; an exception other than Failure escapes the handler and
        // fails the test too.
        FAIL() << "raise returned";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), Error::TableIdConflict);
        EXPECT_STREQ(failure.what(), "TableIdConflict");
        EXPECT_TRUE(failure.detail().empty());
    }
}

} // namespace
} // namespace errors_test
