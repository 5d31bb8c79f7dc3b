/*
 * Keeps the URL schemes the app registers for deep links and spots a link among command-line
 * arguments. setup reads the scheme list from the plugin configuration and stores it, then checks
 * the process's own arguments, so a link that started the app becomes the current one.
 * handle_cli_arguments does the same for a later argument list and also emits the link as an
 * event. Each member reads or writes the schemes and the current link under m_lock.
 */
#include <tavrel/result/result.h>
#include <tavrel/shell/plugins.h>

#include "backend.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tavrel::shell {

// Skips leading control bytes and spaces, then needs a letter followed by letters, digits, '+',
// '-' or '.', before a colon; " MyApp:open" gives "myapp", while ":x" or "1a:x" give none.
std::optional<std::string> url_scheme(std::string_view text)
{
    auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_scheme_char = [&](char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    auto scheme = text.substr(0, colon);
    if (!is_alpha(scheme.front()) || !std::ranges::all_of(scheme, is_scheme_char))
        return std::nullopt;
    std::string lower(scheme);
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return lower;
}

Result<void> DeepLinkPlugin::setup(AppHandle const& app)
{
    std::vector<std::string> schemes;
    auto const& config = app.context().plugin_config;
    if (auto section = config.find("deep-link"); section != config.end() && section->is_object()) {
        auto desktop = section->find("desktop");
        if (desktop != section->end() && desktop->is_object()) {
            auto list = desktop->find("schemes");
            if (list != desktop->end() && list->is_array()) {
                for (auto const& scheme : *list) {
                    if (!scheme.is_string())
                        return std::unexpected(std::string("deep-link: every scheme must be a string"));
                    auto name = scheme.get<std::string>();
                    auto lower = url_scheme(name + ":");
                    // The size test rejects a name that url_scheme shortened: "a:b" plus ":"
                    // yields only "a", and a leading blank is stripped away.
                    if (!lower || lower->size() != name.size())
                        return std::unexpected("deep-link: \"" + name + "\" is not a URL scheme");
                    schemes.push_back(*lower);
                }
            }
        }
    }
    {
        // The lock is released before configured_link runs, since that method takes the same lock
        // itself.
        std::lock_guard lock(m_lock);
        m_schemes = std::move(schemes);
    }
    if (auto link = configured_link(process_arguments())) {
        std::lock_guard lock(m_lock);
        m_current = std::move(link);
    }
    return {};
}

std::optional<std::string> DeepLinkPlugin::configured_link(std::vector<std::string> const& arguments) const
{
    // Only a list of exactly two, the first item and one argument, can carry a link; the argument
    // is returned as given, not in its lower-case scheme form.
    if (arguments.size() != 2)
        return std::nullopt;
    auto scheme = url_scheme(arguments[1]);
    std::lock_guard lock(m_lock);
    if (!scheme || std::ranges::find(m_schemes, *scheme) == m_schemes.end())
        return std::nullopt;
    return arguments[1];
}

void DeepLinkPlugin::handle_cli_arguments(AppHandle const& app, std::vector<std::string> const& arguments)
{
    auto link = configured_link(arguments);
    if (!link)
        return;
    {
        std::lock_guard lock(m_lock);
        m_current = link;
    }
    (void)app.emit(deep_link_event, nlohmann::json::array({ *link }).dump());
}

std::optional<std::string> DeepLinkPlugin::current() const
{
    std::lock_guard lock(m_lock);
    return m_current;
}

std::vector<std::string> DeepLinkPlugin::schemes() const
{
    std::lock_guard lock(m_lock);
    return m_schemes;
}

} // namespace tavrel::shell
