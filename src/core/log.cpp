/*
 * Writes a line plus a newline to stdout or stderr, building the whole text first so that it
 * reaches write(2) as one buffer.
 */
#include "log.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace nolu::log {
namespace {

void write_line(int fd, std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    char const* data = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
        ssize_t const written = ::write(fd, data, left);
        if (written < 0) {
            // EINTR retries the same chunk; any other error silently drops what is left of the
            // line.
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}

void out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err(std::string_view line) { write_line(STDERR_FILENO, line); }

}
