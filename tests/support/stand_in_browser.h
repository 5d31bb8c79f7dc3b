#pragma once

// The stand-in browser of tests that open web addresses: a desktop entry for http and https, made
// the default in mimeapps.list, whose program appends its argument to a file. The system's own
// data and configuration folders are hidden from the process, so no installed browser can be
// chosen instead.

#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::test {

// In the child, before its application starts: points XDG_CONFIG_HOME at `folder`/xdg-config and
// hides the system folders; with `browser`, installs the stand-in into `folder`/xdg-data, which
// must be the child's XDG_DATA_HOME (the data home given to run_in_child).
void install_stand_in_browser(std::filesystem::path const& folder, bool browser = true);

// The addresses the stand-in was given under `folder`, in order.
std::vector<std::string> stand_in_browser_visits(std::filesystem::path const& folder);

} // namespace tavrel::test
