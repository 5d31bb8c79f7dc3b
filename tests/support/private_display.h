#pragma once

// An X display of one test program's own: an Xvfb server on a display number that the server
// picks itself (-displayfd), so that any number of test programs run side by side without
// seeing each other's windows, focus or key presses, and a runtime folder ($XDG_RUNTIME_DIR) of
// its own, where applications keep per-session files such as their tray icon images.
//
// start() points the whole process at both (DISPLAY, XDG_RUNTIME_DIR; XAUTHORITY is dropped, as
// the private server takes local connections without a cookie), so it must run before the
// process starts threads or children. The server ends with the thread that started it, even when
// the test program is killed; the destructor stops it earlier and removes the runtime folder.
// Test programs labelled `display` get one through tests/support/display_environment.cpp.

#include <filesystem>
#include <memory>
#include <string>

namespace tavrel::test {

class PrivateDisplay {
public:
    // Aborts the test program with the server's output when it cannot start: no test can go on.
    static std::unique_ptr<PrivateDisplay> start();
    ~PrivateDisplay();

    PrivateDisplay(PrivateDisplay const&) = delete;
    PrivateDisplay& operator=(PrivateDisplay const&) = delete;

    std::string const& name() const { return m_name; } // ":7"
    std::filesystem::path runtime_dir() const { return m_folder / "runtime"; }

private:
    explicit PrivateDisplay(std::filesystem::path folder);

    std::filesystem::path m_folder;
    std::string m_name;
    int m_pid { -1 };
    int m_owner { -1 }; // the process that started the server
};

} // namespace tavrel::test
