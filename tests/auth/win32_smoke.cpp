// A check of the Credential Manager entry, cross-built and run under wine: on a target of its
// own, an entry never written gives nothing, a text comes back byte for byte from the same and
// from a fresh entry, a second set replaces the first, and a name that is not UTF-8 is refused
// with the system's message. Prints one line per check and exits
// with 0 only when everything held. The credential is deleted again at the end.

#include <tavrel/auth/secret_store.h>

#include "../support/smoke_check.h"

#include <windows.h>

#include <wincred.h>

#include <cstdio>
#include <string>

using namespace tavrel::auth;
namespace smoke = tavrel::test::smoke;
using smoke::check;

namespace {

bool holds(SecretStoreEntry& entry, std::string const& expected)
{
    auto got = entry.get();
    return got && *got && **got == expected;
}

} // namespace

int main()
{
    std::string service = "biz.quillfen.tavrel.smoke-" + std::to_string(::GetCurrentProcessId()) + "-"
        + std::to_string(::GetTickCount64());
    std::string const user = "device";
    std::string const first = "smoke-value-one \xc3\xa9\xe6\x97\xa5";
    std::string const second = "smoke-value-two";

    auto opened = open_secret_store_entry(service, user);
    check(opened.has_value(), "the entry opens");
    if (!opened)
        return 1;
    auto& entry = **opened;

    auto absent = entry.get();
    check(absent && !*absent, "an entry never written gives nothing");

    check(entry.set(first).has_value(), "set succeeds");
    check(holds(entry, first), "get returns the stored UTF-8 text");
    check(holds(**open_secret_store_entry(service, user), first), "a fresh entry for the same target sees it");

    check(entry.set(second).has_value(), "a second set succeeds");
    check(holds(entry, second), "the second set replaced the first");
    auto other = (**open_secret_store_entry(service, "someone-else")).get();
    check(other && !*other, "another user of the same service has no entry");

    // A name that is not UTF-8 is refused with the system's own message, without its line break.
    auto refused = open_secret_store_entry("biz.quillfen.tavrel.smoke-\xff\xfe", user);
    bool message_ok = !refused && !refused.error().empty() && refused.error().back() != '\n' && refused.error().back() != '\r';
    check(message_ok, "a service name that is not UTF-8 is refused with the system's message");
    if (!refused)
        std::printf("  (the message: %s)\n", refused.error().c_str());

    // The credential as other Credential Manager clients see it. The service name is ASCII, so
    // widening it byte by byte is exact.
    std::wstring target(service.begin(), service.end());
    target += L"/device";
    PCREDENTIALW credential = nullptr;
    bool found = ::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential);
    check(found, "the credential is named <service>/<user>");
    if (found) {
        check(credential->UserName && std::wstring(credential->UserName) == L"device", "its user name is the user");
        check(credential->Persist == CRED_PERSIST_LOCAL_MACHINE, "it persists on the local machine");
        ::CredFree(credential);
    }
    check(::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0), "the credential is deleted again");

    return smoke::finish();
}
