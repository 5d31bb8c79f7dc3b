/*
 * Returns the installation's identifier kept in the data directory, or makes a new UUID v4 and
 * tries to store it there.
 */
#include <tavrel/auth/device_id.h>

#include <tavrel/auth/auth_service.h>
#include <tavrel/base/files.h>
#include <tavrel/base/random.h>
#include <tavrel/text/unicode.h>

namespace tavrel::auth {

std::string get_or_create_device_id(std::filesystem::path const& data_dir)
{
    auto path = data_dir / device_id_file_name;
    // An unreadable, non-UTF-8 or blank file falls through to a new identifier. A failed write is
    // ignored.
    if (auto contents = base::read_file_text(path); contents && text::is_valid_utf8(*contents)) {
        auto stored = text::trim(*contents);
        if (!stored.empty())
            return std::string(stored);
    }
    auto identifier = base::new_uuid_v4();
    if (base::create_data_folder(data_dir))
        (void)base::write_data_file(path, identifier);
    return identifier;
}

} // namespace tavrel::auth
