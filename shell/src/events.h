#pragma once

// Who listens to which event: native listeners of the program and page listeners of each window.

#include <tavrel/shell/app.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell {

// Letters, digits, '-', '/', ':' and '_' (ASCII), at least one of them.
bool is_valid_event_name(std::string_view name);

class Events {
public:
    using NativeHandler = std::function<void(std::string const& payload_json)>;

    struct PageTargets {
        std::string window_label;
        std::vector<std::uint64_t> handler_ids;
    };

    ListenerId add_native(std::string event, NativeHandler handler);
    void remove_native(ListenerId id);
    // The handlers of `event`, copied out so that they run without the lock.
    std::vector<std::shared_ptr<NativeHandler>> native_listeners(std::string_view event) const;

    // A page listener is named by the page's own handler id, unique within its document.
    void add_page(std::string window_label, std::string event, std::uint64_t handler_id);
    void remove_page(std::string_view window_label, std::uint64_t handler_id);
    void clear_page(std::string_view window_label);
    std::vector<PageTargets> page_listeners(std::string_view event, std::optional<std::string_view> only_window) const;

private:
    struct Native {
        ListenerId id;
        std::string event;
        std::shared_ptr<NativeHandler> handler;
    };
    struct Page {
        std::string window_label;
        std::string event;
        std::uint64_t handler_id;
    };

    mutable std::mutex m_lock;
    ListenerId m_next_id { 1 };
    std::vector<Native> m_native;
    std::vector<Page> m_page;
};

} // namespace tavrel::shell
