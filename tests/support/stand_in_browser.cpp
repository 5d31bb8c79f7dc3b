/*
 * Builds a private XDG setup under a folder. The configuration home moves there, and the system
 * data and configuration lists point to folders that are never created. A shell script, its
 * desktop entry and a mimeapps.list then make the script the handler for http and https. Each
 * address the script receives becomes one line of folder/opened, which stand_in_browser_visits
 * reads back.
 */
#include "stand_in_browser.h"

#include <cstdlib>
#include <fstream>

namespace tavrel::test {

namespace {

namespace fs = std::filesystem;

void write_file(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

} // namespace

void install_stand_in_browser(fs::path const& folder, bool browser)
{
    auto const data_home = folder / "xdg-data";
    auto const config_home = folder / "xdg-config";
    fs::create_directories(data_home / "applications");
    fs::create_directories(config_home);
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (folder / "no-system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (folder / "no-system-config").c_str(), 1);
    if (!browser)
        return;

    auto const program = folder / "record-url";
    // The script appends its first argument, the %u of the desktop entry, as one line.
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (folder / "opened").string() + "'\n");
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(data_home / "applications" / "tavrel-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Test Browser\nNoDisplay=true\nExec=" + program.string()
            + " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_file(config_home / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/http=tavrel-test-browser.desktop\n"
        "x-scheme-handler/https=tavrel-test-browser.desktop\n");
}

std::vector<std::string> stand_in_browser_visits(fs::path const& folder)
{
    std::vector<std::string> lines;
    std::ifstream in(folder / "opened");
    // With no visit yet there is no opened file, and the result is empty.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace tavrel::test
