#include <tavrel/auth/device_id.h>

#include <tavrel/auth/auth_service.h>
#include <tavrel/service_base/files.h>
#include <tavrel/service_base/random.h>

#include "data_file_text.h"

#include <map>
#include <mutex>
#include <optional>

namespace tavrel::auth {
namespace {

// Identifiers made while their file could not be written (a full disk, a folder that cannot be
// created), by data folder. Each stays the device's identifier for the rest of the process, so
// that the printers synced under it and the print events addressed to it keep matching; every
// later call tries to store it again. The lock also makes one identifier of two first calls at
// once.
struct UnstoredIdentifiers {
    std::mutex mutex;
    std::map<std::filesystem::path, std::string> by_folder;
};

UnstoredIdentifiers& unstored_identifiers()
{
    static UnstoredIdentifiers identifiers;
    return identifiers;
}

} // namespace

std::string get_or_create_device_id(std::filesystem::path const& data_dir)
{
    auto path = data_dir / device_id_file_name;
    if (auto stored = detail::read_data_file_text(path))
        return *stored;

    auto& unstored = unstored_identifiers();
    std::lock_guard lock(unstored.mutex);
    if (auto stored = detail::read_data_file_text(path))
        return *stored; // written by a call that held the lock before us
    auto [entry, made] = unstored.by_folder.try_emplace(data_dir);
    if (made)
        entry->second = service_base::new_uuid_v4();
    auto identifier = entry->second;
    if (service_base::create_data_folder(data_dir) && service_base::write_data_file(path, identifier))
        unstored.by_folder.erase(entry);
    return identifier;
}

} // namespace tavrel::auth
