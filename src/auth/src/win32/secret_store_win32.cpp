// The secret-store entry on Windows: one generic credential in the Credential Manager, named
// "<service>/<user>", kept for the user on this machine. The text is stored as its UTF-8 bytes
// and read back unchanged.

#include <tavrel/auth/secret_store.h>
#include <tavrel/result/result.h>

#include <windows.h>

#include <wincred.h>

#include <string_view>
#include <utility>

namespace tavrel::auth {
namespace {

std::string to_utf8(std::wstring_view text)
{
    if (text.empty())
        return {};
    int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(std::size_t(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), result.data(), length, nullptr, nullptr);
    return result;
}

// The system's message for `code`, without the line break FormatMessageW ends it with.
std::string system_message(DWORD code)
{
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? to_utf8(std::wstring_view(buffer, length)) : std::string();
    if (buffer)
        ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        return "Windows error " + std::to_string(code);
    return text;
}

// Names that are not valid UTF-8 are refused rather than stored under a garbled target name.
Result<std::wstring> to_utf16(std::string_view text)
{
    if (text.empty())
        return std::wstring();
    int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    if (length == 0)
        return std::unexpected(system_message(::GetLastError()));
    std::wstring wide(std::size_t(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

class CredentialEntry final : public SecretStoreEntry {
public:
    CredentialEntry(std::wstring target, std::wstring user)
        : m_target(std::move(target))
        , m_user(std::move(user))
    {
    }

    Result<std::optional<std::string>> get() override
    {
        PCREDENTIALW credential = nullptr;
        if (!::CredReadW(m_target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            DWORD code = ::GetLastError();
            if (code == ERROR_NOT_FOUND)
                return std::optional<std::string>();
            return std::unexpected(system_message(code));
        }
        std::string text(reinterpret_cast<char const*>(credential->CredentialBlob), credential->CredentialBlobSize);
        ::CredFree(credential);
        return std::optional<std::string>(std::move(text));
    }

    Result<void> set(std::string const& text) override
    {
        CREDENTIALW credential {};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = m_target.data();
        credential.UserName = m_user.data();
        credential.CredentialBlobSize = DWORD(text.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(text.data()));
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!::CredWriteW(&credential, 0))
            return std::unexpected(system_message(::GetLastError()));
        return {};
    }

private:
    std::wstring m_target;
    std::wstring m_user;
};

} // namespace

// The Credential Manager answers at once and never prompts, so there is nothing to stop.
Result<std::unique_ptr<SecretStoreEntry>> open_secret_store_entry(
    std::string const& service, std::string const& user, std::stop_token)
{
    auto target = to_utf16(service + "/" + user);
    if (!target)
        return forward_error(target);
    auto wide_user = to_utf16(user);
    if (!wide_user)
        return forward_error(wide_user);
    return std::make_unique<CredentialEntry>(std::move(*target), std::move(*wide_user));
}

} // namespace tavrel::auth
