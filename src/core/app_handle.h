#pragma once
// The one way the logic modules reach the windows: named events with a JSON payload.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace nolu {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends `payload_json` (JSON text) to every window's listeners of `event`.
    // Callable from any thread; never blocks and never waits for the main thread.
    virtual void emit_json(std::string_view event, std::string payload_json) = 0;

    void emit(std::string_view event, nlohmann::ordered_json const& payload) {
        emit_json(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    void emit(std::string_view event) { emit_json(event, "null"); }
};

}
