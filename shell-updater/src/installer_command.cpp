// How the Windows installer is named and started. Portable, so that it is checked on every
// platform; install_win32.cpp only carries it out.

#include <tavrel/shell_updater/updater.h>

#include <algorithm>
#include <charconv>

namespace tavrel::shell {

namespace {

std::optional<std::string> percent_decoded(std::string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        unsigned value = 0;
        auto const* digits = text.data() + i + 1;
        if (i + 2 >= text.size() || std::from_chars(digits, digits + 2, value, 16).ptr != digits + 2)
            return std::nullopt;
        decoded += char(value);
        i += 2;
    }
    return decoded;
}

// Characters Windows refuses in a file name, and the control characters.
bool usable_file_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::ranges::none_of(name, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    });
}

std::string lower_ascii(std::string_view text)
{
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return lowered;
}

} // namespace

Result<std::string> installer_file_name(std::string_view url)
{
    auto fail = [url] { return std::unexpected("The download address names no installer file: " + std::string(url)); };
    auto path = url.substr(0, url.find_first_of("?#"));
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
        auto slash = path.find('/', scheme + 3);
        if (slash == std::string_view::npos)
            return fail();
        path.remove_prefix(slash);
    }
    auto name = percent_decoded(path.substr(path.rfind('/') + 1));
    if (!name || !usable_file_name(*name))
        return fail();
    return *name;
}

Result<std::string> installer_command_line(std::string_view installer_path, WindowsInstallMode mode)
{
    auto quoted = "\"" + std::string(installer_path) + "\"";
    auto name = lower_ascii(installer_path);
    if (name.ends_with(".msi")) {
        char const* option = mode == WindowsInstallMode::Quiet ? "/quiet" : mode == WindowsInstallMode::BasicUi ? "/qb" : "/passive";
        return "msiexec.exe /i " + quoted + " " + option;
    }
    if (name.ends_with(".exe")) {
        // A setup program's own switches: /P shows progress without questions, /S is silent,
        // and without a switch it shows its whole interface.
        switch (mode) {
        case WindowsInstallMode::Passive:
            return quoted + " /P";
        case WindowsInstallMode::Quiet:
            return quoted + " /S";
        case WindowsInstallMode::BasicUi:
            return quoted;
        }
    }
    return std::unexpected("The update is neither an .msi package nor a setup .exe: " + std::string(installer_path));
}

} // namespace tavrel::shell
