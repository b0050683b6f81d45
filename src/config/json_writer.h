#pragma once
// Internal to config: writes the settings as JSON text directly, in field order. Pretty
// text puts each member on its own line two spaces deeper; compact text has no white space.
#include "config/settings.h"

#include <string>

namespace nolu::config {

enum class JsonLayout { Compact, Pretty };
std::string write_settings_json(Settings const& settings, JsonLayout layout);

}
