/*
 * Drives download_file against a scripted loopback HTTP server and checks what lands on disk, the
 * progress events sent to the app handle, the event log and the error text. Each case gets its own
 * DownloadHome, so the models folder and the .part file start absent. The body goes to a sibling
 * .part file first: it is gone after a success and remains after a failure partway through the
 * body. Failures before the body create nothing at all.
 */
#include "download/download.h"

#include "download_home.h"
#include "core/process.h"
#include "storage/event_log.h"
#include "support/http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/resource.h>

namespace nolu::download {
namespace {

namespace fs = std::filesystem;
using test::DownloadHome;
using test::HttpRoute;
using test::HttpServer;
using test::RecordingAppHandle;
using test::Route;

// Collects the percent field of each recorded download-progress payload, so a test can compare the
// whole sequence at once.
std::vector<unsigned> percents(RecordingAppHandle const& app) {
    std::vector<unsigned> result;
    for (auto const& payload : app.payloads("download-progress"))
        result.push_back(nlohmann::json::parse(payload).at("percent").get<unsigned>());
    return result;
}

// Deterministic filler where byte i is 'a' plus i modulo 26, so a prefix such as the first 400
// bytes can be compared exactly against a partial file.
std::string bytes(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

// True only when this exact line is among the log's recent events; a line with extra text does not
// match.
bool logged(std::string const& line) {
    auto const events = storage::recent_events();
    return std::find(events.begin(), events.end(), line) != events.end();
}

TEST(DownloadFile, StreamsIntoPlaceWithProgressAtEachWholePercent) {
    struct Case {
        char const* name;
        HttpRoute route;
        std::string stored;
        std::vector<unsigned> percents;
        // The total field expected in every progress event; 0 when the server sends no
        // Content-Length.
        std::uint64_t total;
    };
    std::string const body = bytes(1000);
    // Percents follow the bytes received: after 300 of 1000 bytes the event carries 30, after 600
    // it carries 60, and after 1000 it carries 100. Without a length a single event with percent 0
    // appears, and an empty body emits none.
    Case const cases[] = {
        { "chunks of 300, 300, 400", Route(body).pieces({ 300, 300, 400 }, 0.15), body, { 30, 60, 100 }, 1000 },
        { "no size announced: one event", Route(body).chunks(300, 0.15).no_length(), body, { 0 }, 0 },
        // curl reads what was announced and no further.
        { "longer than announced", Route(bytes(2000)).header("Content-Length", "1000"), body, { 100 }, 1000 },
        { "empty body: no event", Route(""), "", {}, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadHome home;
        HttpServer server({ c.route });
        RecordingAppHandle app;
        fs::path const dest = home.data() / "models" / "ggml-base.bin";
        // The request names the destination, the event kind, the label and the URL; the result
        // holds the hex digest on success.
        auto const digest = download_file({ dest, "model", "base", server.url("/m") }, app);
        ASSERT_TRUE(digest) << digest.error().message;
        EXPECT_EQ(*digest, test::sha256_hex(c.stored));
        EXPECT_EQ(test::read_file(dest), c.stored);
        // ggml-base.part is the in-progress name beside ggml-base.bin and must be gone after a
        // successful download.
        EXPECT_FALSE(fs::exists(home.data() / "models" / "ggml-base.part"));
        EXPECT_EQ(percents(app), c.percents);
        for (auto const& payload : app.payloads("download-progress")) {
            auto const json = nlohmann::ordered_json::parse(payload);
            EXPECT_EQ(json.at("kind"), "model");
            EXPECT_EQ(json.at("label"), "base");
            EXPECT_EQ(json.at("total"), c.total);
        }
        // The log line uses the label rather than the kind, followed by the digest of what was
        // stored.
        EXPECT_TRUE(logged("download: base sha256=" + test::sha256_hex(c.stored)));
        auto const requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Exactly one request per download, and it carries the fixed User-Agent.
        EXPECT_EQ(requests[0].header("User-Agent"), "NOLU");
    }
}

TEST(DownloadFile, FollowsARedirect) {
    DownloadHome home;
    HttpServer server;
    // Routes are set after construction because the redirect's Location needs the server's own
    // URL.
    server.set_routes({
        Route().path("/resolve/main/ggml-base.bin").status(302).header("Location", server.url("/cdn/base")),
        Route("the model").path("/cdn/base"),
    });
    RecordingAppHandle app;
    fs::path const dest = home.data() / "models" / "ggml-base.bin";
    auto const digest = download_file({ dest, "model", "base", model_url("base", server.url()) }, app);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(test::read_file(dest), "the model");
    // Only the first request's path is checked here: model_url builds the repository path and
    // appends download=true. The stored body proves the redirect target was fetched.
    EXPECT_EQ(server.requests().at(0).path, "/resolve/main/ggml-base.bin?download=true");
}

TEST(DownloadFile, FailuresBeforeTheBodyWriteNothing) {
    struct Case { char const* name; std::optional<HttpRoute> route; std::string url; std::string error_start; };
    // A status outside the known table still gets a message, with a placeholder phrase. The last
    // case is a bare path with no scheme or host, and it fails as a connection error rather than
    // an HTTP status.
    Case const cases[] = {
        { "404", Route("no such model").status(404), "", "ダウンロードに失敗しました（404 Not Found）" },
        { "a status without a phrase", Route("x").status(599), "", "ダウンロードに失敗しました（599 <unknown status code>）" },
        { "refused", std::nullopt, "http://127.0.0.1:" + std::to_string(test::refused_loopback_port()) + "/m", "接続できません: " },
        { "not an address", std::nullopt, "/downloads/engine/x.zip", "接続できません: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadHome home;
        std::optional<HttpServer> server;
        // Cases without a route start no server and use their fixed URL instead.
        if (c.route) server.emplace(std::vector<HttpRoute> { *c.route });
        RecordingAppHandle app;
        auto const digest = download_file({ home.data() / "models" / "ggml-base.bin", "model", "base",
            server ? server->url("/m") : c.url }, app);
        ASSERT_FALSE(digest);
        EXPECT_TRUE(digest.error().message.starts_with(c.error_start)) << digest.error().message;
        // Failing before any body byte leaves even the models folder uncreated, and no event is
        // sent.
        EXPECT_FALSE(fs::exists(home.data() / "models"));
        EXPECT_TRUE(app.events().empty());
    }
}

TEST(DownloadFile, ABodyThatBreaksOffKeepsThePartialFile) {
    DownloadHome home;
    std::string const body = bytes(1000);
    HttpServer server({ Route(body).cut_after(400) });
    RecordingAppHandle app;
    fs::path const dest = home.data() / "models" / "ggml-base.bin";
    auto const digest = download_file({ dest, "model", "base", server.url("/m") }, app);
    ASSERT_FALSE(digest);
    EXPECT_TRUE(digest.error().message.starts_with("受信中にエラー: ")) << digest.error().message;
    // The 400 bytes received before the cut stay in the .part file, and the destination is never
    // created.
    EXPECT_EQ(test::read_file(home.data() / "models" / "ggml-base.part"), body.substr(0, 400));
    EXPECT_FALSE(fs::exists(dest));
}

TEST(DownloadFile, AHopThatFailsAfterARedirectIsAConnectionFailure) {
    struct Case { char const* name; std::string location; };
    HttpServer server;
    Case const cases[] = {
        { "nothing listens there", "http://127.0.0.1:" + std::to_string(test::refused_loopback_port()) + "/cdn/base" },
        { "TLS fails there", "https://127.0.0.1:" + std::to_string(server.port()) + "/cdn/base" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadHome home;
        // One server is shared across the cases, so its routes are replaced for each one.
        server.set_routes({ Route().path("/resolve/main/ggml-base.bin").status(302).header("Location", c.location) });
        RecordingAppHandle app;
        auto const digest = download_file({ home.data() / "models" / "ggml-base.bin", "model", "base",
            model_url("base", server.url()) }, app);
        ASSERT_FALSE(digest);
        EXPECT_TRUE(digest.error().message.starts_with("接続できません: ")) << digest.error().message;
        // Not the redirect's own status (a port may hold the digits "302").
        EXPECT_EQ(digest.error().message.find("（302 "), std::string::npos) << digest.error().message;
        EXPECT_FALSE(fs::exists(home.data() / "models"));
    }
}

TEST(DownloadFile, AServerThatStopsSendingEndsTheDownloadAndKeepsWhatCame) {
    DownloadHome home;
    std::string const body = bytes(1000);
    HttpServer server({ Route(body).pieces({ 400 }, 60) });   // 400 bytes, then a minute of silence
    RecordingAppHandle app;
    fs::path const dest = home.data() / "models" / "ggml-base.bin";
    // The third argument is the stall timeout. With 500 ms and a 60-second pause after 400 bytes,
    // the download ends after the first piece, and the message names the timeout.
    auto const digest = download_file({ dest, "model", "base", server.url("/m") }, app, std::chrono::milliseconds(500));
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message, "受信中にエラー: no data received for 500 ms");
    EXPECT_EQ(test::read_file(home.data() / "models" / "ggml-base.part"), body.substr(0, 400));
    EXPECT_FALSE(fs::exists(dest));
}

TEST(DownloadFile, ASlowBodyThatKeepsComingIsNotCutOff) {
    DownloadHome home;
    std::string const body = bytes(1500);
    // Three seconds in all, never more than a fifth of a second without a byte.
    HttpServer server({ Route(body).chunks(100, 0.2) });
    RecordingAppHandle app;
    fs::path const dest = home.data() / "models" / "ggml-base.bin";
    // 1500 bytes in 100-byte chunks every 0.2 s take about three seconds, longer than the 2-second
    // timeout. The timeout must therefore measure silence between bytes, not the whole transfer.
    auto const digest = download_file({ dest, "model", "base", server.url("/m") }, app, std::chrono::seconds(2));
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(test::read_file(dest), body);
}

TEST(DownloadFile, HttpsWithASelfSignedCertificateDoesNotConnect) {
    DownloadHome home;
    test::TempDir tls;
    fs::path const cert = tls / "cert.pem";
    fs::path const key = tls / "key.pem";
    auto const made = process::run(test::command("/usr/bin/openssl", { "req", "-x509", "-newkey", "rsa:2048", "-nodes",
        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(),
        "-out", cert.string() }));
    ASSERT_TRUE(made.finished && made.finished->success());
    int const port = test::refused_loopback_port();
    auto server = test::Service::start({ "/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept",
        "127.0.0.1:" + std::to_string(port), "-cert", cert.string(), "-key", key.string() }, {}, tls / "server.log");
    // Waits up to 20 seconds until an s_client probe sees the server's certificate, so the
    // download does not race the server's start.
    ASSERT_TRUE(test::wait_until([&] {
        auto const probe = process::run(test::command("/usr/bin/openssl", { "s_client", "-connect", "127.0.0.1:" + std::to_string(port) }));
        return probe.finished && probe.finished->output.find("BEGIN CERTIFICATE") != std::string::npos;
    }, std::chrono::seconds(20)));

    RecordingAppHandle app;
    auto const digest = download_file({ home.data() / "models" / "ggml-base.bin", "model", "base",
        "https://127.0.0.1:" + std::to_string(port) + "/" }, app);
    ASSERT_FALSE(digest);
    EXPECT_TRUE(digest.error().message.starts_with("接続できません: ")) << digest.error().message;
    // The connection error must mention the certificate, showing that verification refused the
    // connection rather than the network.
    EXPECT_NE(digest.error().message.find("certificate"), std::string::npos) << digest.error().message;
    EXPECT_FALSE(fs::exists(home.data() / "models"));
}

TEST(DownloadFile, AWriteFailureNamesTheSystemError) {
    DownloadHome home;
    HttpServer server({ Route(bytes(100'000)) });
    // Above the limit write(2) fails with EFBIG instead of raising SIGXFSZ.
    auto const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Only the soft limit is lowered, to 10,000 bytes, below the 100,000-byte body, so a write
    // partway through the body fails.
    rlimit limit = old_limit;
    limit.rlim_cur = 10'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    RecordingAppHandle app;
    auto const digest = download_file({ home.data() / "models" / "ggml-base.bin", "model", "base", server.url("/m") }, app);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message, "書き込み失敗: File too large");
    // The message joins a fixed prefix with the system's text for EFBIG, and nothing reaches the
    // destination.
    EXPECT_FALSE(fs::exists(home.data() / "models" / "ggml-base.bin"));
}

}
}
