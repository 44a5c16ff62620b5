// The main of every test program: GoogleTest's, with one change to what it prints. When a suite's
// SetUpTestSuite fails, GoogleTest marks the suite's tests SKIPPED and exits with status 1; CTest
// reads the word SKIPPED in the output as a skipped test and reports success. Here the tests of
// such a suite are printed as failed, and the summary names the suite, so CTest sees the failure.
//
// A run whose filter matches no test fails too: CTest runs one suite per process by its name, and
// GoogleTest passes a filter that selects nothing (a suite renamed or emptied) as a success.
#include "base/diagnostics.hpp"
#include "base/logging.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

class SuiteSetupFailuresAreFailures : public testing::EmptyTestEventListener {
  public:
    explicit SuiteSetupFailuresAreFailures(testing::TestEventListener* printer)
        : printer_(printer) {}

    void OnTestProgramStart(const testing::UnitTest& unit) override {
        printer_->OnTestProgramStart(unit);
    }
    void OnTestIterationStart(const testing::UnitTest& unit, int iteration) override {
        printer_->OnTestIterationStart(unit, iteration);
    }
    void OnEnvironmentsSetUpStart(const testing::UnitTest& unit) override {
        printer_->OnEnvironmentsSetUpStart(unit);
    }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit) override {
        printer_->OnEnvironmentsSetUpEnd(unit);
    }
    void OnTestSuiteStart(const testing::TestSuite& suite) override {
        printer_->OnTestSuiteStart(suite);
    }
    void OnTestStart(const testing::TestInfo& test) override { printer_->OnTestStart(test); }
    void OnTestPartResult(const testing::TestPartResult& result) override {
        printer_->OnTestPartResult(result);
    }
    void OnTestEnd(const testing::TestInfo& test) override {
        const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
        if (test.result()->Skipped() && suite != nullptr && suite->ad_hoc_test_result().Failed()) {
            failed_suites_.insert(suite->name());
            std::printf("[  FAILED  ] %s.%s (its suite's set-up failed)\n", test.test_suite_name(),
                        test.name());
            std::fflush(stdout);
            return;
        }
        printer_->OnTestEnd(test);
    }
    void OnTestSuiteEnd(const testing::TestSuite& suite) override {
        if (suite.ad_hoc_test_result().Failed()) {
            failed_suites_.insert(suite.name());
        }
        printer_->OnTestSuiteEnd(suite);
    }
    void OnEnvironmentsTearDownStart(const testing::UnitTest& unit) override {
        printer_->OnEnvironmentsTearDownStart(unit);
    }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest& unit) override {
        printer_->OnEnvironmentsTearDownEnd(unit);
    }
    void OnTestIterationEnd(const testing::UnitTest& unit, int iteration) override {
        if (failed_suites_.empty()) {
            printer_->OnTestIterationEnd(unit, iteration);
            return;
        }
        // GoogleTest's summary would list the suite's tests as SKIPPED.
        for (const std::string& name : failed_suites_) {
            std::printf("[  FAILED  ] set-up of test suite %s\n", name.c_str());
        }
        std::fflush(stdout);
    }
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        printer_->OnTestProgramEnd(unit);
    }

  private:
    std::unique_ptr<testing::TestEventListener> printer_;
    std::set<std::string> failed_suites_;
};

} // namespace

int main(int argc, char** argv) {
    // Library code under test warns on standard error as it does in the programs.
    const diagnostics::SinkScope diagnostics(logging::standardErrorSink());
    testing::InitGoogleTest(&argc, argv);
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    if (printer != nullptr) {
        listeners.Append(new SuiteSetupFailuresAreFailures(printer));
    }
    const int status = RUN_ALL_TESTS();
    if (!GTEST_FLAG_GET(list_tests) && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "error: no test matches the filter \"%s\"\n",
                     GTEST_FLAG_GET(filter).c_str());
        return 1;
    }
    return status;
}
