/*
 * Keeps the event listener registry behind one mutex. Native listeners get ids from a counter, and
 * page listeners are keyed by window label plus the page's own handler id. The snapshot methods
 * copy matches out under the lock for the emitter, and page_listeners groups handler ids per
 * window in order of first registration.
 */
#include "events.h"

#include <algorithm>

namespace tavrel::shell {

bool is_valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    // Only ASCII is accepted; a space or a dot fails the whole name, so "app:ready" passes and
    // "app ready" does not.
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

ListenerId Events::add_native(std::string event, NativeHandler handler)
{
    std::lock_guard lock(m_lock);
    // Ids start at 1 and only increase within one Events object.
    auto id = m_next_id++;
    // Held by shared_ptr so that copies already handed out stay usable after remove_native.
    m_native.push_back({ id, std::move(event), std::make_shared<NativeHandler>(std::move(handler)) });
    return id;
}

void Events::remove_native(ListenerId id)
{
    std::lock_guard lock(m_lock);
    // An unknown id leaves the list unchanged.
    std::erase_if(m_native, [&](Native const& entry) { return entry.id == id; });
}

std::vector<std::shared_ptr<Events::NativeHandler>> Events::native_listeners(std::string_view event) const
{
    std::vector<std::shared_ptr<NativeHandler>> handlers;
    std::lock_guard lock(m_lock);
    for (auto const& entry : m_native) {
        if (entry.event == event)
            handlers.push_back(entry.handler);
    }
    return handlers;
}

void Events::add_page(std::string window_label, std::string event, std::uint64_t handler_id)
{
    std::lock_guard lock(m_lock);
    // A handler id the page reuses replaces the earlier registration.
    std::erase_if(m_page, [&](Page const& entry) { return entry.window_label == window_label && entry.handler_id == handler_id; });
    // The replacing entry may name a different event than the one it replaces.
    m_page.push_back({ std::move(window_label), std::move(event), handler_id });
}

void Events::remove_page(std::string_view window_label, std::uint64_t handler_id)
{
    std::lock_guard lock(m_lock);
    std::erase_if(m_page, [&](Page const& entry) { return entry.window_label == window_label && entry.handler_id == handler_id; });
}

void Events::clear_page(std::string_view window_label)
{
    std::lock_guard lock(m_lock);
    std::erase_if(m_page, [&](Page const& entry) { return entry.window_label == window_label; });
}

std::vector<Events::PageTargets> Events::page_listeners(std::string_view event, std::optional<std::string_view> only_window) const
{
    std::vector<PageTargets> targets;
    std::lock_guard lock(m_lock);
    for (auto const& entry : m_page) {
        if (entry.event != event || (only_window && *only_window != entry.window_label))
            continue;
        // Groups by a linear search: entries (main,1), (side,2), (main,3) give [{main,[1,3]},
        // {side,[2]}].
        auto it = std::ranges::find(targets, entry.window_label, &PageTargets::window_label);
        if (it == targets.end())
            it = targets.insert(targets.end(), { entry.window_label, {} });
        it->handler_ids.push_back(entry.handler_id);
    }
    return targets;
}

} // namespace tavrel::shell
