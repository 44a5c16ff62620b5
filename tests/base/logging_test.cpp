/*
 * Compares the exact text the logger writes to standard error, line ends included, with colour
 * forced off and then forced on.
 */
#include "base/logging.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace logging_test {
TEST(Logging, LinesCarryLevelOptionalScopeAndMessage) {
    logging::setColourForTesting(false);
    test_support::StderrCapture capture;
    logging::info("started");
    logging::warn("careful", "loomcore_http");
    logging::error("StepFailed");
    logging::plainLine("sqlite exec failed: boom\n");
    EXPECT_EQ(capture.take(), "info: started\n"
                              "warning(loomcore_http): careful\n"
                              "error: StepFailed\n"
                              "sqlite exec failed: boom\n");
}

TEST(Logging, ColourWrapsOnlyTheLevelWord) {
    logging::setColourForTesting(true);
    test_support::StderrCapture capture;
    logging::error("x", "s");
    // The switch is set back before the check, so tests that run later in this process do not get
    // coloured output.
    logging::setColourForTesting(false);
    EXPECT_EQ(capture.take(), "\x1b[31merror\x1b[0m(s): x\n");
}
} // namespace logging_test
