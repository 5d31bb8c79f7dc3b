/*
 * Sets up file logging: the log goes into the app's log folder, in a file named after the package,
 * or after the product when the package has no name, with the size limit, level and console echo
 * taken from the options given at construction; shutdown ends it.
 */
#include <tavrel/shell/plugins.h>

#include <tavrel/result/result.h>
#include <tavrel/shell/paths.h>

namespace tavrel::shell {

LogPlugin::LogPlugin(LogOptions options)
    : m_options(options)
{
}

Result<void> LogPlugin::setup(AppHandle const& app)
{
    auto const& context = app.context();
    auto directory = app_log_dir(context.identifier);
    if (!directory)
        return forward_error(directory);

    auto const& package_name = context.package.name.empty() ? context.product_name : context.package.name;
    if (package_name.empty() || package_name.find_first_of("/\\") != std::string::npos)
        return std::unexpected("Invalid log file name \"" + package_name + ".log\"");

    return log::init({
        .directory = *directory,
        .file_name = package_name + ".log",
        .max_file_size = m_options.max_file_size,
        .max_level = m_options.max_level,
        .to_stdout = m_options.to_stdout,
    });
}

void LogPlugin::shutdown()
{
    log::shutdown();
}

} // namespace tavrel::shell
