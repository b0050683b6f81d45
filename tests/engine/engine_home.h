#pragma once
// A data directory of the test's own (HOME points at it) with a stand-in whisper-cli
// that records what it got and answers what the test asked for.
#include "support/support.h"

#include <string>
#include <vector>

namespace nolu::test {

namespace fs = std::filesystem;

// Records its arguments (NUL-separated), working folder, LD_LIBRARY_PATH and stdin into
// $NOLU_FAKE_ENGINE_RECORD, copies the file after -f there as "got.wav", then prints the
// files "stdout" and "stderr" from that folder and exits with the code in "exit".
inline constexpr char STAND_IN_ENGINE[] = R"SH(#!/bin/sh
record="$NOLU_FAKE_ENGINE_RECORD"
: > "$record/args"
for arg in "$@"; do printf '%s\0' "$arg" >> "$record/args"; done
pwd > "$record/cwd"
printf '%s' "${LD_LIBRARY_PATH-<unset>}" > "$record/ld_library_path"
cat > "$record/stdin"
previous=""
for arg in "$@"; do
  if [ "$previous" = "-f" ]; then cp -- "$arg" "$record/got.wav"; fi
  previous="$arg"
done
[ -f "$record/stdout" ] && cat "$record/stdout"
[ -f "$record/stderr" ] && cat "$record/stderr" >&2
[ -f "$record/signal" ] && kill -"$(cat "$record/signal")" $$
exit "$(cat "$record/exit" 2>/dev/null || echo 0)"
)SH";

class EngineHome {
public:
    EngineHome() {
        m_env.set("HOME", m_home.path().string());
        m_env.unset("USERPROFILE");
        m_env.set("NOLU_FAKE_ENGINE_RECORD", m_record.path().string());
    }
    fs::path data() const { return m_home / ".nolu"; }
    fs::path const& record() const { return m_record.path(); }
    ScopedEnv& env() { return m_env; }

    // A stand-in engine at data()/`relative`.
    fs::path put_engine(fs::path const& relative) const { return put_engine_at(data() / relative); }
    static fs::path put_engine_at(fs::path const& path) { return write_script(path, STAND_IN_ENGINE); }
    fs::path put_model(std::string const& id) const {
        fs::path const path = data() / "models" / ("ggml-" + id + ".bin");
        write_file(path, "model");
        return path;
    }
    // What the engine is to print and return at its next run.
    void answer(std::string const& out, std::string const& err = "", int exit_code = 0) const {
        write_file(m_record / "stdout", out);
        write_file(m_record / "stderr", err);
        write_file(m_record / "exit", std::to_string(exit_code));
    }
    std::vector<std::string> args() const {
        std::string const text = read_file(m_record / "args");
        std::vector<std::string> result;
        std::size_t start = 0;
        for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
            result.push_back(text.substr(start, at - start));
            start = at + 1;
        }
        return result;
    }
    std::string recorded(std::string const& name) const { return read_file(m_record / name); }

private:
    TempDir m_home;
    TempDir m_record;
    ScopedEnv m_env;
};

}
