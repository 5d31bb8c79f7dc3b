// The Run key on Windows, through the registry calls of advapi32. The key is opened for each
// operation and closed again at once: the setting lives only in the registry, never in the agent.

#include "run_key.h"

#include "os_error.h"

#include <tavrel/result/result.h>
#include <tavrel/text/utf16.h>

#include <windows.h>

#include <utility>
#include <vector>

namespace tavrel::autostart::run_key {
namespace {

constexpr wchar_t const* run_key_path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr DWORD first_query_buffer_size = 2048;

// The system's message for `code` and the code, without the line break FormatMessageW ends with.
std::string error_text(LSTATUS code)
{
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message = length ? text::utf16_to_utf8({ reinterpret_cast<char16_t const*>(buffer), length }) : std::string();
    if (buffer)
        ::LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    if (message.empty())
        message = "Windows error";
    return detail::os_error_text(message, int(code));
}

// The codes Windows gives for a file, path, drive or network name that is not there.
bool is_not_found(LSTATUS code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return true;
    default:
        return false;
    }
}

std::wstring wide(std::string_view text)
{
    auto units = text::utf8_to_utf16(text);
    return std::wstring(units.begin(), units.end());
}

// An open key, closed when it goes.
class OpenKey {
public:
    explicit OpenKey(HKEY key)
        : m_key(key)
    {
    }
    OpenKey(OpenKey&& other) noexcept
        : m_key(std::exchange(other.m_key, nullptr))
    {
    }
    OpenKey(OpenKey const&) = delete;
    OpenKey& operator=(OpenKey const&) = delete;
    OpenKey& operator=(OpenKey&&) = delete;
    ~OpenKey()
    {
        if (m_key)
            ::RegCloseKey(m_key);
    }
    HKEY get() const { return m_key; }

private:
    HKEY m_key { nullptr };
};

// Opens the existing Run key with the given access rights.
Result<OpenKey, LSTATUS> open_run_key(REGSAM access)
{
    HKEY key = nullptr;
    LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, run_key_path, 0, access, &key);
    if (status != ERROR_SUCCESS)
        return std::unexpected(status);
    return OpenKey(key);
}

} // namespace

Result<void> set_string_value(std::string_view name, std::string_view data)
{
    HKEY created = nullptr;
    LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, run_key_path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
        nullptr, &created, nullptr);
    if (status != ERROR_SUCCESS)
        return std::unexpected(error_text(status));
    OpenKey key(created);

    status = ::RegSetValueExW(key.get(), wide(name).c_str(), 0, REG_SZ, reinterpret_cast<BYTE const*>(data.data()),
        DWORD(data.size()));
    if (status != ERROR_SUCCESS)
        return std::unexpected(error_text(status));
    return {};
}

Result<void> delete_value(std::string_view name)
{
    auto key = open_run_key(KEY_SET_VALUE);
    if (!key)
        return std::unexpected(error_text(key.error()));
    LSTATUS status = ::RegDeleteValueW(key->get(), wide(name).c_str());
    if (status != ERROR_SUCCESS && !is_not_found(status))
        return std::unexpected(error_text(status));
    return {};
}

bool has_string_value(std::string_view name)
{
    auto key = open_run_key(KEY_READ);
    if (!key)
        return false;

    // The data is read only to learn the type; a long value makes the call report the size it needs.
    auto const value_name = wide(name);
    std::vector<BYTE> buffer(first_query_buffer_size);
    DWORD type = 0;
    DWORD size = DWORD(buffer.size());
    LSTATUS status = ::RegQueryValueExW(key->get(), value_name.c_str(), nullptr, &type, buffer.data(), &size);
    while (status == ERROR_MORE_DATA) {
        buffer.resize(size);
        size = DWORD(buffer.size());
        status = ::RegQueryValueExW(key->get(), value_name.c_str(), nullptr, &type, buffer.data(), &size);
    }
    if (status != ERROR_SUCCESS)
        return false;
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

} // namespace tavrel::autostart::run_key
