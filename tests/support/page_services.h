#pragma once

// The services a window test's page talks to when nobody signs in: an account service on a
// refused loopback address with a secret-store entry of its own, and a print service with the
// test's settings, both managed by the application as the setup hook manages them.

#include <tavrel/jobs/print_service.h>
#include <tavrel/result/result.h>
#include <tavrel/shell/app.h>

#include <filesystem>
#include <memory>

namespace tavrel::test {

// Call from the application's setup; the print service is also managed by `app`.
Result<std::shared_ptr<jobs::PrintService>> manage_page_services(
    shell::AppHandle const& app, std::filesystem::path const& data_dir, jobs::PrintServiceSettings settings);

} // namespace tavrel::test
