/*
 * Opens a URL with the system's default handler, but only when an OpenerPlugin is registered with
 * the app.
 */
#include <tavrel/result/result.h>
#include <tavrel/shell/plugins.h>

#include "opener_backend.h"

namespace tavrel::shell {

Result<void> open_url(AppHandle const& app, std::string const& url)
{
    if (!app.plugin<OpenerPlugin>())
        return std::unexpected(std::string("The opener plugin is not registered"));
    return open_with_default_handler(url);
}

} // namespace tavrel::shell
