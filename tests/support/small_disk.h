#pragma once
// A small tmpfs mounted by the test on a fresh folder, to run out of space on purpose. Needs
// the right to mount (root, as CI runs); mounted() says whether it is there.
#include "support/support.h"

#include <cstddef>
#include <string>

namespace nolu::test {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes = 256 * 1024);
    // Unmounts (lazily, should a file still be open) before the folder goes.
    ~SmallDisk();
    SmallDisk(SmallDisk const&) = delete;
    SmallDisk& operator=(SmallDisk const&) = delete;

    bool mounted() const { return m_is_mounted; }
    // Why mounting failed, for the skip message.
    std::string const& error() const { return m_error; }
    fs::path const& path() const { return m_folder.path(); }
    fs::path operator/(fs::path const& child) const { return m_folder / child; }

    // Writes a filler file until not one byte more fits.
    void fill();
    // Removes the filler, giving its space back.
    void make_room();

private:
    TempDir m_folder;
    bool m_is_mounted = false;
    std::string m_error;
};

}
