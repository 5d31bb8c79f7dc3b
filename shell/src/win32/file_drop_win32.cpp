/*
 * Switches WM_DROPFILES on or off for a window, and copies each dropped path out of an HDROP
 * before releasing it.
 */
#include "file_drop_win32.h"

#include <shellapi.h>

#include <string>

namespace tavrel::shell {

void accept_file_drops(HWND window, bool accept)
{
    ::DragAcceptFiles(window, accept ? TRUE : FALSE);
}

FilesDropped take_dropped_files(HDROP drop)
{
    FilesDropped dropped;
    // Index 0xFFFFFFFF asks for the number of files.
    UINT const count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT index = 0; index < count; ++index) {
        UINT const length = ::DragQueryFileW(drop, index, nullptr, 0);
        // Lengths exclude the terminator, so one extra character is allocated; the resize trims it
        // again.
        std::wstring path(std::size_t(length) + 1, L'\0');
        UINT const copied = ::DragQueryFileW(drop, index, path.data(), length + 1);
        path.resize(copied);
        if (!path.empty())
            dropped.paths.emplace_back(path);
    }
    ::DragFinish(drop);
    return dropped;
}

} // namespace tavrel::shell
