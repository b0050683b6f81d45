/*
 * Decodes the named arguments of one command invocation from its JSON object, with one typed
 * getter per kind of value. Each getter looks its key up through find, which treats an argument
 * value that is not an object as having no keys. On a missing or mistyped value a getter calls
 * refuse, which rejects the invocation's responder with the shell's argument message, and then
 * returns an empty optional. The caller must then return without answering again.
 */
#include "lib/command_arguments.h"

#include "config/config.h"

#include <limits>

namespace nolu::app {

// A signed integer is taken as it is. An unsigned one is taken only up to INT64_MAX, so
// 9223372036854775808 or anything larger gives nothing, as does any float, string or other type.
std::optional<std::int64_t> signed_64(shell::Json const& value) {
    // The parser keeps integers apart from numbers with a fraction or an exponent.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto const unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(unsigned_value);
    }
    return std::nullopt;
}

shell::Json const* Arguments::find(std::string_view key) const {
    auto const& args = m_invocation.args;
    if (!args.is_object()) return nullptr;
    auto const found = args.find(std::string(key));
    return found == args.end() ? nullptr : &*found;
}

void Arguments::refuse(std::string_view key, std::string_view reason) {
    // The reason is appended after ": " only when it is given, so a plain missing key produces
    // just the shell's message.
    std::string message = shell::argument_error_message(m_invocation.command, key);
    if (!reason.empty()) {
        message += ": ";
        message += reason;
    }
    m_invocation.responder.reject(std::move(message));
}

std::optional<std::string> Arguments::text(std::string_view key) {
    auto const* value = find(key);
    if (!value || !value->is_string()) {
        refuse(key);
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<bool> Arguments::boolean(std::string_view key) {
    auto const* value = find(key);
    if (!value || !value->is_boolean()) {
        refuse(key);
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<std::int64_t> Arguments::integer(std::string_view key) {
    auto const* value = find(key);
    auto const number = value ? signed_64(*value) : std::nullopt;
    if (!number) refuse(key);
    return number;
}

// A missing key and null both return an engaged outer optional holding an empty inner one. Only a
// present value that is not an integer, such as 1.5 or "3", refuses and returns an empty outer
// optional.
std::optional<std::optional<std::int64_t>> Arguments::optional_integer(std::string_view key) {
    auto const* value = find(key);
    if (!value || value->is_null()) return std::optional<std::int64_t>();
    auto const number = signed_64(*value);
    if (!number) {
        refuse(key);
        return std::nullopt;
    }
    return std::optional<std::int64_t>(*number);
}

// A missing key refuses with no reason. A value that the decoder rejects refuses with the
// decoder's own message appended.
std::optional<Settings> Arguments::settings(std::string_view key) {
    auto const* value = find(key);
    if (!value) {
        refuse(key);
        return std::nullopt;
    }
    auto decoded = config::settings_from_json(*value);
    if (!decoded) {
        refuse(key, decoded.error().message);
        return std::nullopt;
    }
    return std::move(decoded).value();
}

std::optional<report::Report> Arguments::report(std::string_view key) {
    auto const* value = find(key);
    if (!value) {
        refuse(key);
        return std::nullopt;
    }
    auto decoded = report::report_from_json(*value);
    if (!decoded) {
        refuse(key, decoded.error().message);
        return std::nullopt;
    }
    return std::move(decoded).value();
}

}
