// Start at login. The three forms are pure functions of the state, so that each of them is
// checked on every build; only the Run key needs the platform, behind run_key.h. The operations
// follow the state's platform field rather than the build, which is why a Linux build also does
// the macOS file work and reaches the Run key only to be told that it has none.

#include <tavrel/autostart/autostart.h>

#include "os_error.h"
#include "run_key.h"

#include <tavrel/identity/identity.h>
#include <tavrel/log/log.h>
#include <tavrel/result/result.h>
#include <tavrel/text/unicode.h>
#include <tavrel/text/utf16.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tavrel::autostart {
namespace {

using detail::os_error_text;

// The log target shared with the rest of the module, so these messages can be filtered together.
constexpr std::string_view log_target = identity::log_target::autostart;
// An executable inside an application bundle sits below this marker; cutting the path at it leaves
// the bundle, e.g. "/Applications/X.app/Contents/MacOS/X" becomes "/Applications/X.app".
constexpr std::string_view bundle_marker = "/Contents/MacOS/";

// A path's own form as UTF-8: bytes on POSIX, UTF-16 on Windows. What is not Unicode becomes U+FFFD.
template<typename Native>
std::string native_text(Native const& native)
{
    // Chooses the conversion by the path's native character type: char on POSIX builds, a two-byte
    // wchar_t on Windows.
    if constexpr (std::is_same_v<typename Native::value_type, char>) {
        return text::to_valid_utf8(native);
    } else {
        // The cast to char16_t is only sound when wchar_t has two bytes; a four-byte wchar_t stops
        // the build here.
        static_assert(sizeof(typename Native::value_type) == sizeof(char16_t));
        return text::utf16_to_utf8({ reinterpret_cast<char16_t const*>(native.data()), native.size() });
    }
}

// The identifier is UTF-8 whatever the platform's own encoding of file names.
std::filesystem::path utf8_path(std::string const& text)
{
    // Building from a u8string makes the path read the bytes as UTF-8 rather than in the narrow
    // native encoding, which on Windows is the ANSI code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Whether the metadata of `path` can be read; links are followed.
bool metadata_readable(std::filesystem::path const& path)
{
    // The error_code overload turns a failure such as a denied permission into false instead of an
    // exception, so a dangling link or an unreadable folder reads as absent.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// The standard streams report a failure through errno only.
std::string last_stream_error()
{
    return os_error_text(std::error_code(errno, std::generic_category()));
}

Result<void> write_whole_file(std::filesystem::path const& path, std::string_view text)
{
    // Binary mode keeps the bytes as given, with no line-end translation on Windows; trunc
    // replaces any earlier content, and an empty text leaves an empty file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return std::unexpected(last_stream_error());
    out.write(text.data(), std::streamsize(text.size()));
    out.close();
    // Checked again after close, because a failed write or flush shows only in the stream state
    // once the buffer is written out.
    if (!out)
        return std::unexpected(last_stream_error());
    return {};
}

Result<void> create_folders(std::filesystem::path const& path)
{
    std::error_code error;
    // Folders that already exist are not an error here; only a real failure sets the code.
    std::filesystem::create_directories(path, error);
    if (error)
        return std::unexpected(os_error_text(error));
    return {};
}

Result<void> apply_windows(AutoStartState const& state, bool enabled)
{
    if (!enabled)
        return run_key::delete_value(entry_name);
    // The Windows branch of auto_start_executable_path always returns a value, so the dereference
    // has one to read. Outside Windows, the run_key calls answer with an error text.
    return run_key::set_string_value(entry_name, windows_run_value_data(*auto_start_executable_path(state)));
}

Result<void> apply_macos(AutoStartState const& state, bool enabled)
{
    auto bundle = auto_start_executable_path(state);
    // Outside a bundle, nothing is changed in either direction and the call succeeds, so switching
    // off also leaves an existing launch agent in place.
    if (!bundle) {
        log::info(log_target, "[auto-start] Skipping — dev mode (no app bundle)");
        return {};
    }
    auto const file = macos_launch_agent_file(state);
    if (!enabled)
        return remove_file_if_exists(file);
    return write_file_creating_dir(file, macos_property_list(state.identifier, *bundle));
}

Result<void> apply_linux(AutoStartState const& state, bool enabled)
{
    auto const file = linux_autostart_file(state);
    if (!enabled)
        return remove_file_if_exists(file);
    // The Linux branch of auto_start_executable_path always returns a value, either APPIMAGE or
    // the executable.
    return write_file_creating_dir(file, linux_desktop_entry(linux_exec_text(*auto_start_executable_path(state))));
}

} // namespace

Platform this_platform()
{
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Linux;
#endif
}

Result<void> apply_auto_start(AutoStartState const& state, bool enabled)
{
    switch (state.platform) {
    case Platform::Windows:
        return apply_windows(state, enabled);
    case Platform::MacOS:
        return apply_macos(state, enabled);
    case Platform::Linux:
        return apply_linux(state, enabled);
    }
    std::unreachable();
}

// Only the existence of the registration is checked, never its content, so an entry pointing at
// another path still reads as enabled.
bool is_auto_start_enabled(AutoStartState const& state)
{
    switch (state.platform) {
    case Platform::Windows:
        return run_key::has_string_value(entry_name);
    case Platform::MacOS:
        return metadata_readable(macos_launch_agent_file(state));
    case Platform::Linux:
        return metadata_readable(linux_autostart_file(state));
    }
    std::unreachable();
}

// The sentinel is written only after enabling succeeds. Once it exists, a user's later choice to
// switch off is never overridden by this default.
void first_launch_auto_start(AutoStartState const& state)
{
    auto const sentinel = state.data_dir / sentinel_file_name;
    if (metadata_readable(sentinel))
        return;

    log::info(log_target, "[auto-start] First launch — enabling auto-start by default");
    if (auto enabled = apply_auto_start(state, true); !enabled) {
        // Without the sentinel the next start tries again.
        log::warn(log_target, "[auto-start] Failed to enable on first launch: {}", enabled.error());
        return;
    }
    // A data folder that cannot be created ends the call without a log, and the next start applies
    // the default again.
    if (!create_folders(state.data_dir))
        return;
    if (auto written = write_whole_file(sentinel, {}); !written)
        log::warn(log_target, "[auto-start] Failed to write sentinel file: {}", written.error());
}

std::optional<std::string> auto_start_executable_path(AutoStartState const& state)
{
    auto executable = native_text(state.executable.native());
    switch (state.platform) {
    case Platform::Windows:
        return executable;
    case Platform::Linux:
        // Inside an AppImage the executable lives in a mount that is gone after the session;
        // the image itself is what has to start. An empty value is still taken.
        if (char const* appimage = std::getenv("APPIMAGE"); appimage && text::is_valid_utf8(appimage))
            return std::string(appimage);
        return executable;
    case Platform::MacOS: {
        // The first occurrence of the marker decides the cut, and a path without it yields no
        // bundle.
        auto at = executable.find(bundle_marker);
        if (at == std::string::npos)
            return std::nullopt;
        executable.resize(at);
        return executable;
    }
    }
    std::unreachable();
}

std::filesystem::path macos_launch_agent_file(AutoStartState const& state)
{
    // The identifier goes through utf8_path, so a non-ASCII identifier keeps its characters on
    // Windows as well.
    return state.home_dir / "Library" / "LaunchAgents" / utf8_path(state.identifier + ".plist");
}

std::filesystem::path linux_autostart_file(AutoStartState const& state)
{
    return state.home_dir / ".config" / "autostart" / utf8_path(state.identifier + ".desktop");
}

std::string linux_exec_text(std::string_view path)
{
    // Only a space triggers quoting, e.g. "/opt/my app/run" becomes "\"/opt/my app/run\"", while a
    // path without a space is returned bare, any quotes in it included.
    if (path.find(' ') == std::string_view::npos)
        return std::string(path);
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string linux_desktop_entry(std::string_view exec_text)
{
    // NoDisplay keeps the entry out of application menus, and the GNOME key marks the entry as
    // enabled for that desktop.
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=";
    entry += entry_name;
    entry += "\nExec=";
    entry += exec_text;
    entry += "\n"
             "X-GNOME-Autostart-enabled=true\n"
             "NoDisplay=true\n";
    return entry;
}

std::string macos_property_list(std::string_view identifier, std::string_view bundle_path)
{
    // Per launchd, /usr/bin/open launches the bundle as an application, RunAtLoad starts it when
    // the agent loads at login, and KeepAlive false means it is not restarted after it exits.
    std::string list = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">\n"
                       "<dict>\n"
                       "    <key>Label</key>\n"
                       "    <string>";
    list += xml_escape(identifier);
    list += "</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/usr/bin/open</string>\n"
            "        <string>";
    list += xml_escape(bundle_path);
    list += "</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <false/>\n"
            "</dict>\n"
            "</plist>";
    return list;
}

std::string windows_run_value_data(std::string_view path)
{
    // The quotes keep a path with spaces as one program name. For example, C:\a becomes six UTF-16
    // units, which is 12 bytes plus the 2-byte NUL, 14 in all, exactly what the reserve asks for.
    std::string quoted = "\"";
    quoted += path;
    quoted += '"';
    auto const units = text::utf8_to_utf16(quoted);

    // Little-endian whatever the host, then the NUL that ends a REG_SZ value.
    std::string bytes;
    bytes.reserve(2 * (units.size() + 1));
    for (char16_t unit : units) {
        // Low byte first, then high byte, done by shifting, so the result does not depend on the
        // host's byte order.
        bytes += char(unit & 0xFF);
        bytes += char(unit >> 8);
    }
    bytes.append(2, '\0');
    return bytes;
}

std::string xml_escape(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // One pass with no check for existing entities, so already escaped text is escaped again:
    // "&lt;" becomes "&amp;lt;".
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

Result<void> write_file_creating_dir(std::filesystem::path const& path, std::string_view text)
{
    // A bare file name has an empty parent, and then no folder is created.
    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto created = create_folders(parent); !created)
            return created;
    }
    return write_whole_file(path, text);
}

Result<void> remove_file_if_exists(std::filesystem::path const& path)
{
    std::error_code error;
    std::filesystem::remove(path, error);
    // A file that was not there is success, whether the call reports nothing or
    // no_such_file_or_directory.
    if (error && error != std::errc::no_such_file_or_directory)
        return std::unexpected(os_error_text(error));
    return {};
}

} // namespace tavrel::autostart
