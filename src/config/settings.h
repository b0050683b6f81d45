#pragma once
// The user's settings and the records inside them. Field order is the key order of
// every JSON form the program writes.
#include <string>
#include <vector>

namespace nolu {

struct AiPreset {
    std::string id;
    std::string name;
    std::string prompt;
    bool operator==(AiPreset const&) const = default;
};

struct Replacement {
    std::string from;
    std::string to;
    bool enabled = true;
    bool operator==(Replacement const&) const = default;
};

struct AiSettings {
    bool enabled = false;
    std::string provider = "openai";
    std::string base_url;
    std::string model;
    std::vector<AiPreset> presets;  // default_ai_settings() fills the built-in presets
    std::string active_preset = "tidy";
    std::string system_prompt;
    std::string api_key;  // always the plain key in memory
    bool operator==(AiSettings const&) const = default;
};

struct Settings {
    std::string hotkey = "AltRight";
    std::string mode = "hold";
    std::string language = "ja";
    std::string model = "small";
    std::string dictionary;
    bool launch_at_login = false;
    std::string theme = "system";
    std::string ui_language = "ja";
    bool sound_feedback = true;
    bool auto_enter = false;
    bool restore_clipboard = true;
    AiSettings ai;  // default_settings() fills it with default_ai_settings()
    std::vector<Replacement> replacements;
    bool personal_learning = false;
    bool filler_removal = false;
    std::vector<std::string> fillers;  // default_settings() fills the 13 default words
    std::string correction_hotkey = "ControlRight";
    bool operator==(Settings const&) const = default;
};

}
