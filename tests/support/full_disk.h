#pragma once

// A real full disk for a test: a small tmpfs mounted on a folder of the test's and filled to its
// last byte, so that every write there fails with ENOSPC as on a full home or runtime folder.
// Mounting needs CAP_SYS_ADMIN (root here); where it is refused, `skip_reason` says why and the
// test skips.

#include <filesystem>
#include <optional>
#include <string>

namespace tavrel::test {

class FullDisk {
public:
    // Mounts on `mount_point` (created when missing); `folders` are made inside before the disk
    // is filled, since a full tmpfs may refuse new folders too.
    explicit FullDisk(std::filesystem::path mount_point, std::initializer_list<std::filesystem::path> folders = {});
    ~FullDisk(); // unmounts
    FullDisk(FullDisk const&) = delete;
    FullDisk& operator=(FullDisk const&) = delete;

    std::filesystem::path const& path() const { return m_mount_point; }
    // Why the disk could not be made (the mount refused); nothing once it is full.
    std::optional<std::string> const& skip_reason() const { return m_skip_reason; }

private:
    std::filesystem::path m_mount_point;
    std::optional<std::string> m_skip_reason;
    bool m_mounted { false };
};

} // namespace tavrel::test
