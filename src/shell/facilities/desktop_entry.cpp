// Exec values of desktop entries: quoting by the Desktop Entry rules and its inverse.
#include "facilities.h"

#include "core/utf8.h"

#include <string_view>

namespace nolu::shell {

namespace {

// An empty argument is quoted so that it survives as "" instead of vanishing between spaces.
bool needs_quotes(std::string_view arg) {
    if (arg.empty())
        return true;
    // Any of these characters forces quoting, whichever position it appears in.
    constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`=";
    return arg.find_first_of(reserved) != std::string_view::npos;
}

// Quoting first, then "%" doubled (field codes), then the string-level escape of "\".
std::string encode_arg(std::string_view arg) {
    // Trace for a\b: the backslash is reserved, so quoting gives "a\\b" (two backslashes). The
    // string-level pass below doubles each again, giving "a\\\\b" with four.
    std::string quoted;
    bool const quote = needs_quotes(arg);
    if (quote)
        quoted += '"';
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += '\\';
        quoted += c;
    }
    if (quote)
        quoted += '"';
    std::string out;
    // Example: 50% done becomes "50%% done"; the quotes come from the space, and %% marks a
    // literal percent rather than a field code.
    for (char c : quoted) {
        if (c == '%')
            out += "%%";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

Result<std::string> unescape_string_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        // A lone backslash at the very end has nothing to escape, so the value is refused.
        if (++i == value.size())
            return Error { "Exec の末尾に \\ があります" };
        switch (value[i]) {
        case '\\': out += '\\'; break;
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        // Unknown escapes such as \" are kept with their backslash, so the quote parser still sees
        // them.
        default: out += '\\'; out += value[i]; break;
        }
    }
    return out;
}

}

Result<std::string> desktop_exec_line(std::filesystem::path const& program, std::vector<std::string> const& args) {
    std::string const path = program.string();
    // Line breaks are refused because a desktop entry is read line by line and one would end the
    // Exec key.
    if (path.find_first_of("\n\r") != std::string::npos)
        return Error { "プログラムのパスに改行が含まれているため登録できません" };
    if (!utf8::is_valid(path))
        return Error { "プログラムのパスが UTF-8 でないため登録できません" };
    // The program path gets the same quoting as the arguments, so a path with spaces stays one
    // word.
    std::string line = encode_arg(path);
    for (auto const& arg : args) {
        if (arg.find_first_of("\n\r") != std::string::npos || !utf8::is_valid(arg))
            return Error { "起動引数を登録できません" };
        line += ' ';
        line += encode_arg(arg);
    }
    return line;
}

Result<std::vector<std::string>> parse_desktop_exec_line(std::string_view exec) {
    // Decoding runs in the reverse order of encode_arg: string escapes first, then quotes and %%.
    // Trace: "a\\\\b" becomes "a\\b", then a\b.
    auto unescaped = unescape_string_value(exec);
    if (!unescaped)
        return unescaped.error();
    std::string_view const text = *unescaped;
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false;
    bool in_quotes = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        // % is checked before the quote state, so %% becomes % in and out of quotes; any other
        // code, such as %f, is refused.
        if (c == '%') {
            if (i + 1 < text.size() && text[i + 1] == '%') {
                current += '%';
                in_arg = true;
                ++i;
                continue;
            }
            return Error { "Exec に未対応のフィールドコードがあります" };
        }
        // Inside quotes a backslash escapes only " ` $ or \; before any other character it is kept
        // as written.
        if (in_quotes) {
            if (c == '"') {
                in_quotes = false;
            } else if (c == '\\' && i + 1 < text.size()
                && std::string_view("\"`$\\").find(text[i + 1]) != std::string_view::npos) {
                current += text[++i];
            } else {
                current += c;
            }
            continue;
        }
        // Runs of spaces and tabs separate words. in_arg lets a quoted "" still produce an empty
        // argument.
        if (c == ' ' || c == '\t') {
            if (in_arg)
                args.push_back(std::move(current));
            current.clear();
            in_arg = false;
        } else if (c == '"') {
            in_quotes = true;
            in_arg = true;
        } else {
            // Outside quotes every other character, a backslash included, is taken literally.
            current += c;
            in_arg = true;
        }
    }
    // Text that ends inside quotes is refused rather than closing the argument silently.
    if (in_quotes)
        return Error { "Exec の引用符が閉じていません" };
    if (in_arg)
        args.push_back(std::move(current));
    return args;
}

}
