#pragma once
// ALSA's own error lines, kept off stderr on the threads that try a device again and again:
// their lines would repeat at every attempt, and ours carry the same text.
namespace nolu::audio {

void quiet_alsa_on_this_thread();

}
