#pragma once
// The formatting presets that ship with the program.
#include "config/settings.h"

#include <vector>

namespace nolu::ai {

// "tidy", "organize", "rewrite" and "custom", in this order; a new list at every call.
// The default of the settings' preset list, and the only source of a preset's instruction.
std::vector<AiPreset> builtin_presets();

}
