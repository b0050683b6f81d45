// The shared HTTP client (core/http.h) against the loopback server.
#include "core/http.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

namespace nolu::http {
namespace {

using test::HttpServer;

// Unwraps Client::create, and EXPECT_TRUE records a failed create.
Client make_client(ClientOptions options = {}) {
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client);
    return std::move(*client);
}

// The query string travels with the path. A default User-Agent is added next to the caller's
// header, and no Expect header goes out with the body.
TEST(HttpClient, SendsMethodHeadersBodyAndReadsStatusTypeAndBody) {
    HttpServer server({ { "PUT", "/x", 201, { { "Content-Type", "text/plain; charset=utf-8" } }, "made" } });
    Client client = make_client();
    Request request;
    request.method = "PUT";
    request.url = server.url("/x?q=1");
    request.headers = { { "X-Token", "t" } };
    request.body = "payload";
    Outcome const outcome = client.send(request);
    ASSERT_TRUE(outcome.reply) << outcome.failure->text;
    EXPECT_EQ(outcome.reply->status, 201);
    EXPECT_EQ(outcome.reply->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(outcome.reply->body, "made");
    auto const seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.path, "/x?q=1");
    EXPECT_EQ(seen.header("X-Token"), "t");
    EXPECT_EQ(seen.header("User-Agent"), "NOLU/0.1.7");
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
    EXPECT_EQ(seen.body, "payload");
}

TEST(HttpClient, StreamsTheBodyWithProgressAndStopsWhenAsked) {
    std::string const body(300000, 'b');
    // 300000 bytes arrive in several pieces, so on_body runs more than once and on_progress sees
    // the total the server announced.
    HttpServer server({ { "GET", "", 200, {}, body, 0, 65536, 0.01 } });
    Client client = make_client();
    std::string streamed;
    std::uint64_t last_total = 0, last_received = 0;
    Request request;
    request.url = server.url("/file");
    request.on_body = [&](std::string_view chunk) { streamed += chunk; return true; };
    request.on_progress = [&](std::uint64_t received, std::uint64_t total) {
        last_received = received;
        last_total = total;
        return true;
    };
    Outcome outcome = client.send(request);
    ASSERT_TRUE(outcome.reply) << outcome.failure->text;
    EXPECT_EQ(streamed, body);
    // With on_body set, the reply keeps no copy of the body.
    EXPECT_TRUE(outcome.reply->body.empty());
    EXPECT_EQ(last_total, body.size());
    EXPECT_EQ(last_received, body.size());

    // Sending again with the same client and request, a callback that returns false stops the
    // transfer as Aborted.
    request.on_body = [](std::string_view) { return false; };
    outcome = client.send(request);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, Failure::Kind::Aborted);
}

TEST(HttpClient, BodyPastTheLimitIsTooLarge) {
    HttpServer server({ { "GET", "", 200, {}, std::string(2000, 'x') } });
    // The designated initializers follow the order of the ClientOptions fields, which C++
    // requires.
    Client client = make_client({ .user_agent = "", .timeout = std::chrono::seconds(5), .max_body_bytes = 1000, .redirects = Redirects::Refuse });
    Request request;
    request.url = server.url("/");
    Outcome const outcome = client.send(request);
    ASSERT_TRUE(outcome.failure);
    // A 2000-byte body against a limit of 1000 gives TooLarge, and the failure still carries the
    // 200 status.
    EXPECT_EQ(outcome.failure->kind, Failure::Kind::TooLarge);
    EXPECT_EQ(outcome.failure->status, 200);
}

TEST(HttpClient, RedirectsAreRefusedUnlessAskedForAndDropAuthorizationOnAnotherHost) {
    HttpServer target({ { "GET", "", 200, {}, "there" } });
    // "localhost" and "127.0.0.1" count as different hosts for curl.
    std::string const elsewhere = "http://localhost:" + std::to_string(target.port()) + "/file";
    HttpServer first({ { "GET", "", 302, { { "Location", elsewhere } }, "" } });
    Request request;
    request.url = first.url("/start");
    request.headers = { { "Authorization", "Bearer secret" } };

    // The default client refuses redirects: the 302 comes back as an ordinary reply, and the
    // target is never asked.
    Outcome refused = make_client().send(request);
    ASSERT_TRUE(refused.reply);
    EXPECT_EQ(refused.reply->status, 302);
    EXPECT_TRUE(target.requests().empty());

    // Following the redirect to another host reaches the target, but without the Authorization
    // header.
    Outcome followed = make_client({ .user_agent = "", .timeout = std::chrono::seconds(5), .max_body_bytes = 0, .redirects = Redirects::Follow }).send(request);
    ASSERT_TRUE(followed.reply) << followed.failure->text;
    EXPECT_EQ(followed.reply->body, "there");
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].header("Authorization"), std::nullopt);
}

TEST(HttpClient, OnlyAbsoluteHttpAndHttpsUrlsPassTheCheck) {
    struct Case { std::string url; bool ok; };
    Case const cases[] = { { "http://127.0.0.1:1/x", true }, { "HTTPS://example.invalid/", true },
        { "example.com/v1", false }, { "file:///etc/passwd", false }, { "ftp://127.0.0.1/", false },
        { "", false }, { "/chat/completions", false }, { "http://", false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const checked = check_url(c.url);
        EXPECT_EQ(static_cast<bool>(checked), c.ok);
        if (!checked) {
            EXPECT_FALSE(checked.error().message.empty());
        }
    }
    // send runs the same check, so a file URL gives BadUrl without any connection being made.
    Request request;
    request.url = "file:///etc/passwd";
    Outcome const outcome = make_client().send(request);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, Failure::Kind::BadUrl);
}

}
}
