// The report's decoder, its safe stamp and its two JSON forms.
#include "report/report.h"

#include <gtest/gtest.h>

namespace nolu::report {
namespace {

using Json = nlohmann::ordered_json;

TEST(ReportDecoding, ObjectsAndArraysDecodeByTheRecordRules) {
    struct Case {
        char const* json;
        std::optional<Report> expected;
        char const* error;
    };
    // The expected record; the object in either key order with an extra key, and the four-element
    // array in field order, all decode to it.
    Report const full { "落ちます", "1. 起動", "a@b.c", true };
    Case const cases[] = {
        { R"({"message":"落ちます","steps":"1. 起動","email":"a@b.c","include_diagnostics":true})", full, "" },
        { R"({"include_diagnostics":true,"extra":[1],"email":"a@b.c","steps":"1. 起動","message":"落ちます"})", full, "" },
        { R"(["落ちます","1. 起動","a@b.c",true])", full, "" },
        { R"({"message":"m","steps":"","email":""})", std::nullopt, "missing field `include_diagnostics`" },
        { R"({"message":"m","steps":"","email":"","include_diagnostics":"yes"})", std::nullopt,
            "invalid type: string, expected a boolean" },
        { R"({"message":5,"steps":"","email":"","include_diagnostics":false})", std::nullopt,
            "invalid type: number, expected a string" },
        { R"(["m","","",false,1])", std::nullopt, "invalid length 5, expected struct Report with 4 elements" },
        { R"("report")", std::nullopt, "invalid type: string, expected struct Report" },
        { "null", std::nullopt, "invalid type: null, expected struct Report" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        // On failure the message names the first fault in the same words the update_settings and
        // submit_report answers append.
        auto decoded = report_from_json(Json::parse(c.json));
        if (c.expected) {
            ASSERT_TRUE(decoded) << decoded.error().message;
            EXPECT_EQ(*decoded, *c.expected);
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().message, c.error);
        }
    }
    EXPECT_EQ(report_field_index("include_diagnostics"), 3u);
    // The index follows the record's field order; a name that matches no field, such as "Message"
    // with its capital, gets 4, one past the last field.
    EXPECT_EQ(report_field_index("Message"), 4u);
}

TEST(ReportStamp, KeepsOnlyAsciiLettersDigitsUnderscoreAndDashUpTo32) {
    struct Case {
        std::string stamp;
        std::string safe;
    };
    Case const cases[] = {
        { "20260102-030405", "20260102-030405" },
        { "2026/01/02 03:04:05.000", "20260102030405000" },
        { "../../etc/passwd", "etcpasswd" },
        { "a_b-C", "a_b-C" },
        { "報告ａ１", "report" },  // full-width letters and digits are not ASCII
        { "", "report" },
        { "/. :\\", "report" },
        { std::string(40, '7'), std::string(32, '7') },
        { "x/" + std::string(40, 'y'), "x" + std::string(31, 'y') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stamp);
        // Characters outside ASCII letters, digits, "_" and "-" are removed first, then the rest
        // is cut to 32: "x/" plus 40 y becomes x plus 31 y. When nothing is left the stamp is
        // "report".
        EXPECT_EQ(safe_stamp(c.stamp), c.safe);
    }
}

storage::Diagnostics sample_diagnostics() {
    // The fields fill the record in order, as the file text shows: app_version, os, cpu,
    // memory_gb, backend, model, language, microphone, recent_events.
    return { "0.1.7", "Debian GNU/Linux 12 (kernel 6.1.0)", "Test CPU (4 cores)", 15, "CPU", "small", "ja",
        "null sink", { "hotkey: Escで録音を破棄", "download: base sha256=00" } };
}

TEST(ReportJson, FileKeepsFieldOrderWithTwoSpaceIndentAndNoFinalNewline) {
    Report const report { "落ちます", "", "a@b.c", false };
    // The file text keeps record order, indents by two spaces, writes diagnostics as null when
    // there are none, and ends at the closing brace.
    EXPECT_EQ(report_file_text(report, "2026-01-02T03:04:05.000Z", std::nullopt),
        "{\n  \"kind\": \"bug_report\",\n  \"created_at\": \"2026-01-02T03:04:05.000Z\",\n  \"report\": {\n"
        "    \"message\": \"落ちます\",\n    \"steps\": \"\",\n    \"email\": \"a@b.c\",\n"
        "    \"include_diagnostics\": false\n  },\n  \"diagnostics\": null\n}");

    std::string const with = report_file_text({ "m", "s", "", true }, "t", sample_diagnostics());
    EXPECT_NE(with.find("  \"diagnostics\": {\n    \"app_version\": \"0.1.7\",\n    \"os\": "), std::string::npos) << with;
    EXPECT_NE(with.find("\"microphone\": \"null sink\",\n    \"recent_events\": [\n      \"hotkey: Escで録音を破棄\",\n"),
        std::string::npos) << with;
    // Even with diagnostics included, the text ends at the closing brace with no newline.
    EXPECT_EQ(with.back(), '}');
}

TEST(ReportJson, BodySortsEveryLevelAndHasNoKind) {
    // The request body sorts keys at every level, including inside diagnostics, is compact, and
    // has no "kind" key.
    EXPECT_EQ(report_request_body({ "落ちます", "1. 起動", "a@b.c", false }, "2026-01-02T03:04:05.000Z", std::nullopt),
        R"({"created_at":"2026-01-02T03:04:05.000Z","diagnostics":null,)"
        R"("report":{"email":"a@b.c","include_diagnostics":false,"message":"落ちます","steps":"1. 起動"}})");
    EXPECT_EQ(report_request_body({ "m", "", "", true }, "t", sample_diagnostics()),
        R"j({"created_at":"t","diagnostics":{"app_version":"0.1.7","backend":"CPU","cpu":"Test CPU (4 cores)",)j"
        R"j("language":"ja","memory_gb":15,"microphone":"null sink","model":"small",)j"
        R"j("os":"Debian GNU/Linux 12 (kernel 6.1.0)","recent_events":["hotkey: Escで録音を破棄","download: base sha256=00"]},)j"
        R"j("report":{"email":"","include_diagnostics":true,"message":"m","steps":""}})j");
}

}
}
