/*
 * Drives a Python loopback HTTP server entirely through files in a temporary folder. Routes go to
 * routes.json, the server writes its port to a port file and appends each request as a JSON line,
 * and a "released" file lets held answers go. Bodies cross the JSON boundary as base64, hence the
 * encoder and decoder here.
 */
#include "http_server.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace nolu::test {
namespace {

constexpr char const BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with '=' padding: every 3 bytes become 4 characters, 6 bits each. For "ab" (rest
// 2), n is 0x616200, giving "YWI="; a single leftover byte gives two characters and "==".
std::string base64_encode(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned const n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64[(n >> 18) & 63];
        out += BASE64[(n >> 12) & 63];
        out += BASE64[(n >> 6) & 63];
        out += BASE64[n & 63];
    }
    if (std::size_t const rest = bytes.size() - i; rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += BASE64[(n >> 18) & 63];
        out += BASE64[(n >> 12) & 63];
        out += rest == 2 ? BASE64[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Skips padding and any character outside the alphabet, shifts 6 bits in per character and emits a
// byte whenever 8 are buffered; leftover bits under 8 are dropped. For "YWI=", the 18 bits give
// "ab" with 2 bits left over. The '\0' test is needed because strchr finds the array's terminator
// for a zero byte.
std::string base64_decode(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        char const* at = std::strchr(BASE64, c);
        if (c == '=' || c == '\0' || at == nullptr) continue;
        buffer = (buffer << 6) | static_cast<unsigned>(at - BASE64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

bool same_ascii_lower(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}

// Scans in recorded order, so among repeated headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (auto const& [key, value] : headers)
        if (same_ascii_lower(key, name)) return value;
    return std::nullopt;
}

HttpServer::HttpServer(std::vector<HttpRoute> routes) {
    // Routes are written before the script starts, so its first read already finds them.
    set_routes(routes);
    fs::path const script = fs::path(NOLU_TEST_SUPPORT_DIR) / "http_server.py";
    fs::path const port_file = m_dir / "port";
    // The system interpreter starts faster than a version manager's shim.
    std::string const python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    m_service = Service::start({ python, script.string(), "--port-file", port_file.string(), "--routes",
                                   (m_dir / "routes.json").string(), "--log", (m_dir / "requests.jsonl").string(),
                                   "--release-file", (m_dir / "released").string() },
        {}, m_dir / "server.log");
    // The appearance of the port file is the only sign that the server is ready.
    if (!wait_until([&] { return fs::exists(port_file); }, std::chrono::seconds(20)))
        throw std::runtime_error("the loopback HTTP server did not start: " + read_file(m_dir / "server.log"));
    m_port = std::stoi(read_file(port_file));
}

std::string HttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

// An empty method, path or body_file, and an absent cut_after, become JSON null. Each header
// becomes a two-element array, so order and repeated names survive.
void HttpServer::set_routes(std::vector<HttpRoute> const& routes) {
    nlohmann::json list = nlohmann::json::array();
    for (auto const& route : routes) {
        nlohmann::json headers = nlohmann::json::array();
        for (auto const& [name, value] : route.headers) headers.push_back({ name, value });
        list.push_back({
            { "method", route.method.empty() ? nlohmann::json(nullptr) : nlohmann::json(route.method) },
            { "path", route.path.empty() ? nlohmann::json(nullptr) : nlohmann::json(route.path) },
            { "status", route.status },
            { "headers", headers },
            { "body_b64", base64_encode(route.body) },
            { "delay", route.delay_seconds },
            { "chunk_size", route.chunk_size },
            { "chunk_delay", route.chunk_delay_seconds },
            { "send_length", route.send_length },
            { "cut_after", route.cut_after ? nlohmann::json(*route.cut_after) : nlohmann::json(nullptr) },
            { "body_file", route.body_file.empty() ? nlohmann::json(nullptr) : nlohmann::json(route.body_file) },
            { "chunk_sizes", route.chunk_sizes },
            { "held", route.held },
        });
    }
    // Written aside and renamed, so the server never reads half a file.
    write_file(m_dir / "routes.json.part", list.dump());
    fs::rename(m_dir / "routes.json.part", m_dir / "routes.json");
}

// Rereads the whole log on each call. Each line is an object with the headers as [name, value]
// pairs and the body in base64.
std::vector<RecordedRequest> HttpServer::requests() const {
    std::vector<RecordedRequest> result;
    std::istringstream lines(read_file(m_dir / "requests.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        auto const record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded()) continue;  // a line still being written
        RecordedRequest request;
        request.method = record.value("method", "");
        request.path = record.value("path", "");
        for (auto const& pair : record["headers"]) request.headers.emplace_back(pair[0], pair[1]);
        request.body = base64_decode(record.value("body_b64", ""));
        result.push_back(std::move(request));
    }
    return result;
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    // Polls requests(), so each check parses the whole log again.
    return wait_until([&] { return requests().size() >= count; }, timeout);
}

void HttpServer::release() {
    write_file(m_dir / "released", "");
}

// Port 0 lets the kernel choose a free port. getsockname gives it back in network byte order,
// hence the ntohs.
int refused_loopback_port() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}


// `content` is pasted into the JSON text as is, so any quotes or backslashes in it must already be
// escaped by the caller.
HttpRoute chat_answer(std::string const& content, bool held) {
    HttpRoute route { "POST", "/v1/chat/completions", 200, { { "Content-Type", "application/json" } },
        R"({"choices":[{"message":{"content":")" + content + R"("}}]})" };
    route.held = held;
    return route;
}

}
