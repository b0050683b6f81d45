// The login-autostart entry: a desktop entry in the user's autostart folder.
#include "facilities.h"

#include "core/env.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

namespace nolu::shell {

namespace fs = std::filesystem;

namespace {

// Order: an absolute XDG_CONFIG_HOME, then $HOME/.config. An error comes only when neither is
// usable.
Result<fs::path> autostart_dir() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    if (auto config = env::text("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/')
        return fs::path(*config) / "autostart";
    if (auto home = env::text("HOME"); home && !home->empty())
        return fs::path(*home) / ".config" / "autostart";
    return Error { "自動起動フォルダが分かりません: HOME が設定されていません" };
}

Result<void> write_whole(fs::path const& path, std::string const& text) {
    // O_TRUNC lets a leftover file of the same name be overwritten rather than appended to.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return Error { fmt::format("{}: {}", path.string(), std::strerror(errno)) };
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes at `done`; an interrupted call
    // (EINTR) is simply retried.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved because close() below may change it.
            int const saved = errno;
            ::close(fd);
            return Error { fmt::format("{}: {}", path.string(), std::strerror(saved)) };
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close is reported, since a write error can first show up there.
    if (::close(fd) != 0)
        return Error { fmt::format("{}: {}", path.string(), std::strerror(errno)) };
    return {};
}

}

Autostart::Autostart(std::string product_name, fs::path program, std::vector<std::string> args)
    : m_product_name(std::move(product_name)), m_program(std::move(program)), m_args(std::move(args)) {}

fs::path Autostart::entry_path() const {
    auto dir = autostart_dir();
    // Yields an empty path when the folder cannot be found, instead of an error.
    return dir ? *dir / (m_product_name + ".desktop") : fs::path();
}

Result<bool> Autostart::is_enabled() const {
    auto dir = autostart_dir();
    if (!dir)
        return dir.error();
    std::error_code ec;
    // fs::status follows symlinks, so a dangling link reads as "not found", which counts as
    // disabled.
    auto const status = fs::status(*dir / (m_product_name + ".desktop"), ec);
    // A missing entry, or a path part that is not a folder, means "disabled" rather than an error.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return Error { fmt::format("自動起動の状態を確認できません: {}", ec.message()) };
    // Any existing file type counts as enabled, including a directory of that name.
    return fs::exists(status);
}

Result<void> Autostart::enable() const {
    // The Exec line is built first, so a program or argument that cannot be quoted fails before
    // any folder is created.
    auto exec = desktop_exec_line(m_program, m_args);
    if (!exec)
        return exec.error();
    auto dir = autostart_dir();
    if (!dir)
        return dir.error();
    std::error_code ec;
    // Missing parent folders are created as well; folders that already exist are not an error.
    fs::create_directories(*dir, ec);
    if (ec)
        return Error { fmt::format("自動起動フォルダを作成できません: {}: {}", dir->string(), ec.message()) };
    std::string const entry = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={0}\n"
        "Comment={0} startup script\n"
        "Exec={1}\n"
        "StartupNotify=false\n"
        "Terminal=false\n",
        m_product_name, *exec);
    // Written beside the entry and renamed over it, so a login never sees half an entry.
    fs::path const target = *dir / (m_product_name + ".desktop");
    // The leading dot keeps the file hidden and out of the way, and the pid keeps two processes
    // writing at once from sharing one temporary.
    fs::path const temporary = *dir / fmt::format(".{}.desktop.{}", m_product_name, ::getpid());
    // After a failed write, any partial temporary is removed and that removal's own error is
    // ignored.
    if (auto written = write_whole(temporary, entry); !written) {
        fs::remove(temporary, ec);
        return Error { "自動起動エントリを書き込めません: " + written.error().message };
    }
    // A rename inside one folder replaces the target in a single step, so readers see either the
    // old entry or the new one.
    fs::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return Error { fmt::format("自動起動エントリを書き込めません: {}: {}", target.string(), ec.message()) };
    }
    return {};
}

Result<void> Autostart::disable() const {
    auto dir = autostart_dir();
    if (!dir)
        return dir.error();
    fs::path const target = *dir / (m_product_name + ".desktop");
    std::error_code ec;
    fs::remove(target, ec);
    // Removing an entry that is already gone succeeds, so calling disable twice is harmless.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return Error { fmt::format("自動起動エントリを削除できません: {}: {}", target.string(), ec.message()) };
    return {};
}

Result<fs::path> current_executable() {
    std::error_code ec;
    // Linux's /proc link to the running binary. The result is the link's target as read, with no
    // further resolution.
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return Error { fmt::format("実行ファイルの場所が分かりません: {}", ec.message()) };
    return path;
}

}
