/*
 * Turns the update manifest's JSON text into an UpdateManifest and picks from it the release for
 * one platform. parse_update_manifest checks the whole document up front: a required semantic
 * version, optional notes and pub_date, and a platforms object in which every entry must carry a
 * non-empty url and signature. select_update then works on the parsed result alone. It compares
 * the parsed version with the running one and copies the matching platform's entry into an Update.
 */
#include <tavrel/shell_updater/updater.h>

#include <tavrel/service_base/json.h>
#include <tavrel/result/result.h>

#include <nlohmann/json.hpp>

namespace tavrel::shell {

namespace {

using nlohmann::json;

std::unexpected<std::string> manifest_fault(std::string_view what)
{
    return std::unexpected("The update manifest " + std::string(what));
}

// An optional text member: absent and null read as empty, anything but a string is a fault.
Result<std::string> optional_text(json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::string();
    if (!found->is_string())
        return manifest_fault("has a \"" + std::string(key) + "\" that is not a text");
    return found->get<std::string>();
}

// Both members are required texts, and an absent, non-string or empty value fails the entry under
// its platform key.
Result<PlatformRelease> read_release(std::string const& name, json const& entry)
{
    if (!entry.is_object())
        return manifest_fault("entry for \"" + name + "\" is not an object");
    PlatformRelease release;
    // Walks the two keys with a pointer to the member each one fills, so both get the same checks,
    // and the first bad key ends the read.
    for (auto [key, field] : { std::pair { "url", &release.url }, std::pair { "signature", &release.signature } }) {
        auto found = entry.find(key);
        if (found == entry.end() || !found->is_string() || found->get_ref<std::string const&>().empty())
            return manifest_fault("entry for \"" + name + "\" has no \"" + key + "\" text");
        *field = found->get<std::string>();
    }
    return release;
}

} // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view json_text)
{
    auto read = service_base::parse_json(json_text);
    if (!read)
        return manifest_fault("is not valid JSON");
    auto const& document = *read;
    if (!document.is_object())
        return manifest_fault("is not a JSON object");

    UpdateManifest manifest;
    auto version = document.find("version");
    if (version == document.end() || !version->is_string())
        return manifest_fault("has no \"version\" text");
    manifest.version = version->get<std::string>();
    // The text is kept as written for display, and its parsed form is what select_update compares.
    auto parsed = parse_semantic_version(manifest.version);
    if (!parsed)
        return manifest_fault("has an invalid version: " + parsed.error());
    manifest.parsed_version = std::move(*parsed);

    auto notes = optional_text(document, "notes");
    if (!notes)
        return forward_error(notes);
    manifest.notes = std::move(*notes);
    auto pub_date = optional_text(document, "pub_date");
    if (!pub_date)
        return forward_error(pub_date);
    manifest.pub_date = std::move(*pub_date);

    auto platforms = document.find("platforms");
    if (platforms == document.end() || !platforms->is_object())
        return manifest_fault("has no \"platforms\" object");
    // Every entry is checked, not only this build's, so one malformed platform fails the whole
    // manifest.
    for (auto const& [name, entry] : platforms->items()) {
        auto release = read_release(name, entry);
        if (!release)
            return forward_error(release);
        manifest.platforms.emplace(name, std::move(*release));
    }
    return manifest;
}

Result<std::optional<Update>> select_update(UpdateManifest const& manifest, SemanticVersion const& running, std::string_view target)
{
    // An equal or older manifest version gives an empty optional, which means no update and is not
    // a fault. For example, a manifest at 1.3.0 against a running 1.2.5 compares above zero and
    // goes on to the platform lookup.
    if (compare_versions(manifest.parsed_version, running) <= 0)
        return std::optional<Update>();
    auto release = manifest.platforms.find(target);
    // A newer version that lacks this platform is reported as a fault rather than as no update.
    if (release == manifest.platforms.end())
        return std::unexpected("The update manifest offers version " + manifest.version + " but nothing for the platform \"" + std::string(target) + "\"");
    return Update {
        .version = manifest.version,
        .current_version = version_text(running),
        .notes = manifest.notes,
        .pub_date = manifest.pub_date,
        .target = std::string(target),
        .download_url = release->second.url,
        .signature = release->second.signature,
    };
}

} // namespace tavrel::shell
