#include "history_internal.h"

#include "core/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace nolu::storage {
namespace {

constexpr std::size_t STAMP_MAX_CHARS = 32;

bool is_stamp_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Error write_error(int error_number) {
    return Error { "CSVの書き出しに失敗: " + std::system_category().message(error_number) };
}

}

void append_csv_field(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t quote; (quote = text.find('"')) != std::string_view::npos; text.remove_prefix(quote + 1)) {
        out.append(text.data(), quote + 1);
        out += '"';
    }
    out += text;
    out += '"';
}

std::string csv_field(std::string_view text) {
    std::string field;
    append_csv_field(field, text);
    return field;
}

std::string clean_stamp(std::string_view stamp) {
    // Every byte of a multi-byte UTF-8 character is above 0x7F, so walking bytes keeps
    // exactly the ASCII characters that are allowed.
    std::string cleaned;
    for (char c : stamp) {
        if (cleaned.size() == STAMP_MAX_CHARS) break;
        if (is_stamp_char(c)) cleaned += c;
    }
    return cleaned.empty() ? "export" : cleaned;
}

std::string csv_content(std::vector<HistoryEntry> const& entries) {
    std::size_t size = 32;
    for (auto const& entry : entries) size += entry.created_at.size() + entry.app.size() + entry.text.size() + 9;
    std::string content;
    content.reserve(size);
    content += "\xEF\xBB\xBF" "datetime,app,text\n";
    for (auto const& entry : entries) {
        append_csv_field(content, entry.created_at);
        content += ',';
        append_csv_field(content, entry.app);
        content += ',';
        append_csv_field(content, entry.text);
        content += '\n';
    }
    return content;
}

Result<void> write_csv_file(std::filesystem::path const& file, std::string_view content) {
    // The export holds every dictated text: owner-only, also when it replaces an older file.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd) return write_error(errno);
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return write_error(errno);
    while (!content.empty()) {
        ssize_t const written = ::write(fd.get(), content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return write_error(errno);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    // A delayed write error (a full disk on NFS, say) shows up only at close.
    if (::close(fd.release()) != 0 && errno != EINTR) return write_error(errno);
    return {};
}

}
