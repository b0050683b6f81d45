// The engine archive install on any bytes: whatever the archive holds, nothing is written
// outside the target folder, no link is made, and a failed install leaves no staging folder.
#include "download/internal.h"
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace nolu;
namespace fs = std::filesystem;

namespace {

// One folder for the whole run, removed when libFuzzer exits at the end of its time.
struct WorkFolder {
    fs::path path;
    WorkFolder() {
        std::string pattern = (fs::temp_directory_path() / "nolu-fuzz-archive-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fuzz::fail("no temporary folder");
        path = pattern;
    }
    ~WorkFolder() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

fs::path const& work_folder() {
    static WorkFolder const folder;
    return folder.path;
}

bool is_inside(fs::path const& path, fs::path const& folder) {
    auto const relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    fs::path const root = work_folder();
    fs::path const target = root / "bin";
    std::error_code error;
    fs::remove_all(target, error);

    int const fd = ::memfd_create("archive", 0);
    if (fd < 0) fuzz::fail("memfd_create");
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) fuzz::fail("write");
    ::lseek(fd, 0, SEEK_SET);
    auto const installed = download::detail::install_archive(UniqueFd(fd), target);

    // Only the target may exist beside the archive's destination: no staging folder, no escapee.
    for (auto const& entry : fs::directory_iterator(root)) fuzz::check(entry.path() == target, "something written beside the target");
    if (!installed) fuzz::check(!fs::exists(target), "a failed install left a target folder");
    if (fs::exists(target)) {
        fs::path const canonical_target = fs::canonical(target);
        for (auto const& entry : fs::recursive_directory_iterator(target)) {
            fuzz::check(!entry.is_symlink(), "a link was made");
            fuzz::check(is_inside(fs::canonical(entry.path()), canonical_target), "an entry resolves outside the target");
            if (entry.is_regular_file()) {
                auto const mode = entry.status().permissions();
                fuzz::check((mode & (fs::perms::group_write | fs::perms::others_write)) == fs::perms::none, "a writable-by-others file");
            }
        }
    }
    return 0;
}
