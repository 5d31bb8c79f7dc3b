/*
 * Makes a disk that is really full: a 64 KiB tmpfs mounted on the given folder, with the requested
 * folders created first, then a filler file written until the kernel refuses. A failing step
 * leaves a skip reason instead of throwing. The destructor unmounts only when the mount succeeded.
 */
#include "full_disk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tavrel::test {

FullDisk::FullDisk(std::filesystem::path mount_point, std::initializer_list<std::filesystem::path> folders)
    : m_mount_point(std::move(mount_point))
{
    std::filesystem::create_directories(m_mount_point);
    // Without the privilege to mount, the test is skipped rather than failed.
    if (::mount("tavrel-full-disk", m_mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
        m_skip_reason = std::string("cannot mount a small tmpfs for a full disk here: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
    for (auto const& folder : folders)
        std::filesystem::create_directories(m_mount_point / folder);

    int fd = ::open((m_mount_point / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_skip_reason = std::string("cannot fill the tmpfs: ") + std::strerror(errno);
        return;
    }
    char block[4096] = {};
    // Whole pages fill it quickly; each loop ends on the first write returning 0 or -1.
    while (::write(fd, block, sizeof block) > 0) { }
    // The last partial page, byte by byte, so that not even a short file fits.
    while (::write(fd, block, 1) > 0) { }
    // Only ENOSPC proves the disk is full; any other errno becomes the skip reason.
    bool full = errno == ENOSPC;
    ::close(fd);
    if (!full)
        m_skip_reason = std::string("the tmpfs did not fill up: ") + std::strerror(errno);
}

FullDisk::~FullDisk()
{
    // MNT_DETACH unmounts even while files there are still open.
    if (m_mounted)
        ::umount2(m_mount_point.c_str(), MNT_DETACH);
}

} // namespace tavrel::test
