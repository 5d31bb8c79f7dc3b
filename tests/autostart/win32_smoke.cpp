// A check of start at login in the Windows form, cross-built and run under wine against its real
// registry: switching on twice leaves one Run value holding the quoted executable path, the query
// reads the value's type (a REG_DWORD is not a registration, an expandable or a long string is),
// and switching off succeeds also when nothing is left. Prints one line per check and exits with
// 0 only when everything held. The value is removed again at the end.

#include <tavrel/autostart/autostart.h>
#include <tavrel/result/result.h>

#include "../support/smoke_check.h"

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

using namespace tavrel::autostart;
namespace smoke = tavrel::test::smoke;
using smoke::check;

namespace {

constexpr wchar_t const* run_key_path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t const* value_name = L"Tavrel Printer Client";

void check_success(tavrel::Result<void> const& result, char const* what)
{
    check(result.has_value(), what);
    if (!result)
        std::printf("  (the error: %s)\n", result.error().c_str());
}

// The number of values under the Run key; a missing key has none.
DWORD value_count()
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, run_key_path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD count = 0;
    ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr);
    ::RegCloseKey(key);
    return count;
}

struct Value {
    DWORD type;
    std::wstring data; // as stored, the terminating NUL included
};

std::optional<Value> read_value()
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, run_key_path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::optional<Value> value;
    if (::RegQueryValueExW(key, value_name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::wstring data(size / sizeof(wchar_t), L'\0');
        if (::RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS)
            value = Value { type, data };
    }
    ::RegCloseKey(key);
    return value;
}

// Puts a value of another type or size under the entry's name, as another program might.
bool write_value(DWORD type, void const* data, DWORD size)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, run_key_path, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return false;
    bool written = ::RegSetValueExW(key, value_name, 0, type, static_cast<BYTE const*>(data), size) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return written;
}

bool write_string(DWORD type, std::wstring const& text)
{
    return write_value(type, text.c_str(), DWORD((text.size() + 1) * sizeof(wchar_t)));
}

} // namespace

int main()
{
    std::wstring const executable = L"C:\\Program Files\\Tavrel Printer Client\\tavrel-printer-client-\u00e9.exe";
    AutoStartState const state { "biz.quillfen.tavrel", executable, L"C:\\users\\smoke", L"C:\\users\\smoke\\data", this_platform() };
    check(state.platform == Platform::Windows, "this build's platform is Windows");

    // Start from no value, whatever an earlier run left.
    check_success(apply_auto_start(state, false), "switching off before the checks succeeds");
    DWORD const values_before = value_count();

    check_success(apply_auto_start(state, true), "switching on succeeds");
    check_success(apply_auto_start(state, true), "switching on a second time succeeds");
    check(value_count() == values_before + 1, "switching on twice leaves one value");
    auto stored = read_value();
    std::wstring const quoted = L"\"" + executable + L"\"";
    check(stored && stored->type == REG_SZ, "the value is a REG_SZ");
    check(stored && stored->data == quoted + L'\0', "the data is the quoted path with its NUL, its size twice the units");
    check(is_auto_start_enabled(state), "the query reads true");

    DWORD const number = 1;
    check(write_value(REG_DWORD, &number, sizeof number), "a REG_DWORD is written under the name");
    check(!is_auto_start_enabled(state), "a REG_DWORD reads as not enabled");

    check(write_string(REG_EXPAND_SZ, L"%ProgramFiles%\\Tavrel\\agent.exe"), "a REG_EXPAND_SZ is written under the name");
    check(is_auto_start_enabled(state), "a REG_EXPAND_SZ reads as enabled");

    std::wstring const multi = std::wstring(L"first") + L'\0' + L"second" + L'\0';
    check(write_string(REG_MULTI_SZ, multi), "a REG_MULTI_SZ is written under the name");
    check(is_auto_start_enabled(state), "a REG_MULTI_SZ reads as enabled");

    std::wstring const long_path = L"\"C:\\" + std::wstring(3000, L'x') + L"\\agent.exe\"";
    check(write_string(REG_SZ, long_path), "a string of more than 2048 bytes is written under the name");
    check(is_auto_start_enabled(state), "the long string reads as enabled once the buffer grew");

    check_success(apply_auto_start(state, false), "switching off succeeds");
    check(!read_value(), "the value is gone");
    check(!is_auto_start_enabled(state), "the query reads false");
    check_success(apply_auto_start(state, false), "switching off with no value succeeds");
    check(value_count() == values_before, "the other values are as before");

    return smoke::finish();
}
