/*
 * Holds either a value of T or an Error in a variant, where index 0 means success. Callers test it
 * with bool, then read value() or error(); their asserts catch a read of the wrong side in debug
 * builds. Result<void> keeps a flag instead of a variant.
 */
#pragma once
// Result<T>: a value or a user-readable Error, passed up by early return.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace nolu {

struct Error {
    std::string message;
};

template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(m_state); }
    T const& value() const& { assert(has_value()); return std::get<0>(m_state); }
    // On an rvalue Result the value is moved out, leaving the stored T moved-from.
    T&& value() && { assert(has_value()); return std::get<0>(std::move(m_state)); }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }

    Error const& error() const { assert(!has_value()); return std::get<1>(m_state); }

private:
    std::variant<T, Error> m_state;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool has_value() const noexcept { return !m_failed; }
    explicit operator bool() const noexcept { return has_value(); }
    Error const& error() const { assert(m_failed); return m_error; }

private:
    Error m_error;
    // m_error stays empty on success, so only m_failed tells the two states apart.
    bool m_failed = false;
};

}
