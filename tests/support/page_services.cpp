/*
 * Builds the account and print services a window test's page needs, hands each to the application
 * to manage, and passes any failure on through Result.
 */
#include "page_services.h"

#include <tavrel/auth/auth_service.h>
#include <tavrel/auth/secret_store.h>
#include <tavrel/service_base/random.h>
#include <tavrel/session/application.h>

#include <utility>

namespace tavrel::test {

Result<std::shared_ptr<jobs::PrintService>> manage_page_services(
    shell::AppHandle const& app, std::filesystem::path const& data_dir, jobs::PrintServiceSettings settings)
{
    // Every test of a run shares the session's keyring: each gets an entry of its own.
    auto key_store = auth::open_secret_store_entry("biz.quillfen.tavrel.test-" + service_base::new_uuid_v4(), "auth-key");
    if (!key_store)
        return forward_error(key_store);
    auto auth = auth::AuthService::create({
        .data_dir = data_dir,
        .configured_address = "http://127.0.0.1:9",
        .key_store = std::move(*key_store),
        .runtime = app.shared_runtime(),
    });
    if (!auth)
        return forward_error(auth);
    // Managed before the print service is built from it; a later failure returns early and leaves
    // this service with the application.
    app.manage(*auth);
    auto print = jobs::PrintService::create(session::print_application(app), *auth, std::move(settings));
    if (!print)
        return forward_error(print);
    app.manage(*print);
    return *print;
}

} // namespace tavrel::test
