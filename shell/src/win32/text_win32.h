/*
 * Converts between UTF-8 and UTF-16 in two passes, first measuring the result and then writing
 * into a string of exactly that size, and turns system error codes into one-line texts.
 */
#pragma once

// UTF-8 and UTF-16 conversions and error texts for the Windows backend.

#include <windows.h>

#include <string>
#include <string_view>

namespace tavrel::shell {

inline std::wstring widen(std::string_view text)
{
    // Empty input returns at once, since the conversion functions fail on a zero-length source.
    if (text.empty())
        return {};
    int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

inline std::string narrow(std::wstring_view text)
{
    if (text.empty())
        return {};
    int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(std::size_t(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), result.data(), length, nullptr, nullptr);
    return result;
}

inline std::string windows_error_text(DWORD code)
{
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? narrow(std::wstring_view(buffer, length)) : "error " + std::to_string(code);
    if (buffer)
        ::LocalFree(buffer);
    // Strips the trailing line break, spaces and full stop that system texts carry, so they fit
    // after a colon in a longer message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

} // namespace tavrel::shell
