/*
 * Tests `write_all` and `replace_file`. `write_all` must keep writing through signal interruptions
 * and partial writes, and on failure its message is the system's error text. `replace_file` must
 * leave the whole new contents at the path with owner-only permissions (0600), with no other
 * entries left in the folder. When it fails, the old file is kept. Failures are provoked with
 * pipes, signals and a file-size resource limit, and each change to process-wide state is undone
 * before the checks.
 */
#include "core/file_write.h"
#include "core/unique_fd.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace nolu;
using nolu::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Names are sorted so the comparison does not depend on directory order. A leftover temporary file
// would show up as an extra name.
std::vector<std::string> entries_of(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Only the permission and special bits are kept. If `stat` fails, the zero-initialised status
// gives 0.
unsigned mode_of(fs::path const& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Byte i is i*7 mod 251, so i=36 gives 252 mod 251 = 1. Because 251 does not divide the 4096-byte
// buffers, a repeated, lost or reordered chunk changes the bytes.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

}

TEST(WriteAll, GoesOnAfterInterruptedAndShortWrites) {
    // A handler without SA_RESTART: a write blocked on the full pipe comes back early, either
    // with EINTR or with the part it had written.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    // 4 MiB is far more than a pipe holds, so `write_all` blocks many times while the reader
    // drains it.
    std::string const sent = pattern(4u << 20);
    // The writer is this test thread, so each signal lands while `write_all` may be blocked.
    pthread_t const writer = ::pthread_self();
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            ::pthread_kill(writer, SIGUSR1);
            ssize_t const got = ::read(read_end.get(), buffer, sizeof buffer);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    });
    auto const written = write_all(write_end.get(), sent);
    // Closing the write end lets the reader's `read` return 0. Without this, `join` would wait
    // forever.
    write_end.reset();
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes, or in the wrong order";
}

TEST(WriteAll, AFailureIsTheSystemText) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd write_end(ends[1]);
    ::close(ends[0]);
    // SIGPIPE is ignored so writing to a pipe with no reader fails with EPIPE instead of ending
    // the test process.
    auto const old_handler = std::signal(SIGPIPE, SIG_IGN);
    auto const written = write_all(write_end.get(), "x");
    std::signal(SIGPIPE, old_handler);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Broken pipe");
}

TEST(ReplaceFile, PutsTheWholeNewFileInPlaceOwnerOnly) {
    TempDir dir;
    fs::path const path = dir / "settings.json";
    // The old file is 0644 and longer than the new bytes. The check proves the mode becomes 0600
    // and no old tail remains.
    test::write_file(path, "old contents that are longer");
    ::chmod(path.c_str(), 0644);
    std::string const bytes = pattern(1u << 20);
    auto const replaced = replace_file(path, bytes);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_TRUE(test::read_file(path) == bytes);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string> { "settings.json" });

    // A file that did not exist yet is made the same way.
    ASSERT_TRUE(replace_file(dir / "report.json", "{}"));
    EXPECT_EQ(test::read_file(dir / "report.json"), "{}");
    EXPECT_EQ(mode_of(dir / "report.json"), 0600u);
}

TEST(ReplaceFile, AFailureKeepsTheOldFileAndLeavesNoTemporary) {
    struct Case {
        char const* name;
        std::function<void(fs::path const& path)> prepare;
        std::size_t size;
        char const* error;
    };
    Case const cases[] = {
        { "a folder in the way", [](fs::path const& path) { fs::create_directories(path / "inside"); }, 10,
            "Is a directory" },
        { "the write fails", [](fs::path const& path) { test::write_file(path, "old"); }, 100'000, "File too large" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path const path = dir / "target";
        c.prepare(path);
        // Above the limit write(2) fails with EFBIG instead of raising SIGXFSZ.
        auto const old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit limit = old_limit;
        // With a 10,000-byte limit, the 100,000-byte write fails with EFBIG, while the 10-byte
        // case stays within it and fails only because the path is a folder.
        limit.rlim_cur = 10'000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        auto const replaced = replace_file(path, pattern(c.size));
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);

        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().message, c.error);
        // In both cases the folder holds only "target", so any temporary file was removed.
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string> { "target" });
        // The folder case has no regular file to compare, so the contents are checked only for the
        // old-file case.
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(test::read_file(path), "old");
        }
    }

    TempDir dir;
    // A missing parent folder fails with the ENOENT text.
    auto const missing = replace_file(dir / "no such folder" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
}
