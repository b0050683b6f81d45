#pragma once
// The cue tones of a recording's start, stop and cancel, handed by the thread "nolu-cue" to an
// `aplay` of their own, which plays them on ALSA "default". Nobody who asks for a cue waits on
// the sound server: a server that is gone or restarted only leaves the cues of its outage silent.
#include "core/result.h"

#include <string_view>

namespace nolu::audio {

// Starts "nolu-cue"; a second call does nothing. The error is the system's text when the
// thread cannot start.
Result<void> start_cue_player();
// Hands `cue` to the player and returns at once: "start" and "stop" rise and fall in two
// tones, any other text ("cancel") is one low tone. Nothing sounds before the player starts.
void play_cue(std::string_view cue);

}
