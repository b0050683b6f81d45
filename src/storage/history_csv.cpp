#include "history_internal.h"

#include "core/file_write.h"

namespace nolu::storage {
namespace {

constexpr std::size_t STAMP_MAX_CHARS = 32;

bool is_stamp_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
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
    // A new owner-only file renamed into place: an export cut short (a full disk) leaves
    // neither a part of a file nor an empty one, and an older export of the name stays whole.
    if (auto written = replace_file(file, content); !written)
        return Error { "CSVの書き出しに失敗: " + written.error().message };
    return {};
}

}
