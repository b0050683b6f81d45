#pragma once
// The cue tones of a recording's start, stop and cancel, handed by the thread "nolu-cue" to an
// `aplay`, which plays them on ALSA "default": the one started ahead of the cue and waiting for
// it ("nolu-cue-spare" keeps one), or else one of their own. Nobody who asks for a cue waits on
// the sound server: a server that is gone or restarted only leaves the cues of its outage silent.
#include "core/result.h"

#include <string_view>

namespace nolu::audio {

// Starts "nolu-cue"; a second call does nothing. The error is the system's text when the
// thread cannot start.
Result<void> start_cue_player();
// A sound server that came back: the player waiting for the next cue holds a connection to the
// one before, and is replaced.
void renew_waiting_cue_player();
// Hands `cue` to the player and returns at once: "start" and "stop" rise and fall in two
// tones, any other text ("cancel") is one low tone. Nothing sounds before the player starts.
void play_cue(std::string_view cue);

}
