#pragma once
// Hooks for the shell's own tests only: they let a test reach states the shell otherwise refuses.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nolu::shell::testing {

// Loads `uri` in the window, letting this one navigation past the lock.
void load_unchecked(std::string const& label, std::string const& uri);
// Calls refused because they came from a page that is not the app's own.
std::uint64_t refused_call_count();
// Navigations and new windows the lock refused.
std::uint64_t refused_navigation_count();
// Event listeners the window's page has registered.
std::size_t listener_count(std::string const& label);
// The address the window's view shows now ("" without the window).
std::string current_uri(std::string const& label);
// Whether the window's view was made to draw with GL compositing (false without the window).
bool uses_gl_compositing(std::string const& label);

}
