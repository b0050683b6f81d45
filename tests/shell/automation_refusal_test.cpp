// A build without NOLU_AUTOMATION: "--automation" is refused with one line and changes nothing.
#include "shell/internal.h"

#include <gtest/gtest.h>

namespace nolu::shell {
namespace {

// Only "--automation" gives the single stderr line, while other arguments give no output.
// Automation stays off in every case, and the last argument labels each case.
TEST(AutomationRefusal, TheArgumentIsIgnoredWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string error_output;
    };
    Case const cases[] = {
        { { "nolu" }, "" },
        { { "nolu", "--autostart" }, "" },
        { { "nolu", "--automation" }, "[shell] このビルドは自動操作に対応していません: --automation を無視します\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.back());
        testing::internal::CaptureStderr();
        request_automation(c.args);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error_output);
        EXPECT_FALSE(automation_enabled());
    }
}

}
}
