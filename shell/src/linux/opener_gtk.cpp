// The URL opener on Linux: GIO finds the desktop's default application for the URL's scheme (the
// x-scheme-handler/<scheme> association of the user's mimeapps.list and the installed desktop
// entries) and starts it with the URL.

#include <tavrel/result/result.h>

#include "opener_backend.h"

#include <gio/gio.h>

namespace tavrel::shell {

Result<void> open_with_default_handler(std::string const& url)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return {};
    std::string text = error ? error->message : "The default application could not be started";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
}

} // namespace tavrel::shell
