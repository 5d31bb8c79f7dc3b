// The URL opener on Windows: the shell's "open" verb on the URL starts the handler registered for
// its scheme, the default browser for http and https.

#include <tavrel/result/result.h>

#include "opener_backend.h"

#include "text_win32.h"

#include <objbase.h>
#include <shellapi.h>

namespace tavrel::shell {

Result<void> open_with_default_handler(std::string const& url)
{
    // A handler may be a shell extension, which needs COM on this thread; an apartment that is
    // already there is fine as it is.
    HRESULT const apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::wstring const wide = widen(url);
    HINSTANCE const started = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    DWORD const code = ::GetLastError();
    if (SUCCEEDED(apartment))
        ::CoUninitialize();
    // ShellExecuteW reports success as a value above 32.
    if (reinterpret_cast<INT_PTR>(started) > 32)
        return {};
    return std::unexpected(windows_error_text(code != ERROR_SUCCESS ? code : DWORD(reinterpret_cast<INT_PTR>(started))));
}

} // namespace tavrel::shell
