// The command bridge: every call of the page passes here on the main thread. The checks run in a
// fixed order (the invoke key, the page's origin, the access rights of the shell's own commands)
// before anything is dispatched, so that a refused call runs no code of the program.

#include <tavrel/result/result.h>

#include "app_core.h"
#include "page.h"

#include <tavrel/shell/arguments.h>

#include <nlohmann/json.hpp>

namespace tavrel::shell {

namespace {

// Keys of different length are refused at once; otherwise the XOR of each byte pair is ORed into
// one accumulator, so a single differing bit anywhere leaves it non-zero (for example 'a' ^ 'b'
// gives 0x03).
bool same_key(std::string_view given, std::string_view expected)
{
    // Compares every byte whatever the first difference, so that timing tells nothing.
    if (given.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

// Gives the text sent back for a refused call, for example "Command plugin:dialog|message not
// allowed".
std::string not_allowed_text(std::string_view command)
{
    return "Command " + std::string(command) + " not allowed";
}

std::string not_found_text(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

// Turns a plain string into a compact JSON string literal, because responders carry JSON text: My
// App becomes "My App" with its quotes; invalid UTF-8 is replaced with U+FFFD rather than raising
// an exception.
std::string json_text(std::string const& value)
{
    return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Answers every call exactly once, by rejecting it here or by passing its responder on; the checks
// come first so that a refused call reaches no handler.
void AppCore::handle_page_call(PageCall page)
{
    // A missing key and a wrong key get the same text.
    if (!page.key || !same_key(*page.key, m_invoke_key)) {
        page.responder.reject("Invalid invoke key");
        return;
    }
    // A page that is not ours may not call anything, the program's commands included.
    if (page.origin != Origin::Local) {
        page.responder.reject(not_allowed_text(page.command));
        return;
    }

    // The page's fields are moved out here, so from this point only call is read; page.origin is
    // still read below because an enum is unaffected by the move. shared_from_this requires the
    // AppCore to be owned by a shared_ptr.
    InvokeCall call {
        .command = std::move(page.command),
        .arguments = std::move(page.arguments),
        .window_label = std::move(page.window_label),
        .app = shared_from_this(),
        .responder = std::move(page.responder),
    };

    // A view into call.command, valid only while call is alive and unchanged.
    std::string_view command = call.command;
    bool is_core = command.starts_with("core:");
    bool is_plugin = command.starts_with("plugin:");
    if (is_core || is_plugin) {
        // Only core: and plugin: commands are checked against the access rights; other commands go
        // straight to the program's handler.
        if (!is_command_allowed(m_context.access_rights, command, call.window_label, page.origin)) {
            call.responder.reject(not_allowed_text(command));
            return;
        }
        // Strips the prefix by its length, 5 for "core:" and 7 for "plugin:": for example
        // "plugin:dialog|message" gives owner dialog and name message.
        auto owner_and_name = command.substr(is_core ? 5 : 7);
        auto bar = owner_and_name.find('|');
        if (bar == std::string_view::npos) {
            call.responder.reject(not_found_text(command));
            return;
        }
        auto owner = owner_and_name.substr(0, bar);
        auto name = owner_and_name.substr(bar + 1);
        if (is_core)
            dispatch_core(owner, name, call);
        else
            dispatch_plugin(owner, name, call);
        return;
    }

    // An unset handler, or one that returns false, counts as an unknown command.
    if (!m_callbacks.invoke_handler || !m_callbacks.invoke_handler(call))
        call.responder.reject(not_found_text(call.command));
}

// The first plugin whose name matches takes the command; a false return from it, or no matching
// plugin, is answered as not found.
void AppCore::dispatch_plugin(std::string_view plugin_name, std::string_view command, InvokeCall& call)
{
    for (auto const& plugin : m_plugins) {
        if (plugin->name() == plugin_name) {
            if (!plugin->handle_command(command, call))
                call.responder.reject(not_found_text(call.command));
            return;
        }
    }
    call.responder.reject(not_found_text(call.command));
}

void AppCore::dispatch_core(std::string_view module, std::string_view command, InvokeCall& call)
{
    if (module == "event") {
        ArgumentReader arguments(call);
        if (command == "listen") {
            auto event = arguments.text("event");
            // The handler id is read only once the event has been read; if either is missing, the
            // method returns before anything is registered or answered here.
            auto handler = event ? arguments.unsigned_integer("handler") : std::nullopt;
            if (!handler)
                return;
            if (!is_valid_event_name(*event)) {
                call.responder.reject(invalid_arguments_text(call.command, "event", "invalid event name: " + *event));
                return;
            }
            // Registered under the calling window, and resolved with the id as decimal text, which
            // is itself JSON: handler 7 resolves as 7.
            m_events.add_page(call.window_label, *event, *handler);
            call.responder.resolve(std::to_string(*handler));
            return;
        }
        if (command == "unlisten") {
            auto event = arguments.text("event");
            // Removal goes by window and id only; the event name is still required but is not used
            // for the lookup.
            auto handler = event ? arguments.unsigned_integer("eventId") : std::nullopt;
            if (!handler)
                return;
            m_events.remove_page(call.window_label, *handler);
            call.responder.resolve("null");
            return;
        }
        if (command == "emit" || command == "emit_to") {
            std::optional<std::string> target;
            // Only emit_to needs a target; plain emit leaves it empty, so every window's listeners
            // are reached.
            if (command == "emit_to" && !(target = arguments.text("target")))
                return;
            auto event = arguments.text("event");
            auto payload = event ? arguments.optional_json("payload") : std::nullopt;
            if (!payload)
                return;
            // Errors from emit, such as a bad event name, come back to the page as the rejection
            // text.
            auto sent = emit(*event, std::move(*payload), target);
            if (sent)
                call.responder.resolve("null");
            else
                call.responder.reject(sent.error());
            return;
        }
    } else if (module == "app") {
        if (command == "name") {
            // The package name wins when it is set; otherwise the product name is used.
            call.responder.resolve(json_text(m_context.package.name.empty() ? m_context.product_name : m_context.package.name));
            return;
        }
        if (command == "version") {
            // An explicit version string wins over the formatted package version.
            call.responder.resolve(json_text(m_context.version.empty() ? version_text(m_context.package.version) : m_context.version));
            return;
        }
        if (command == "identifier") {
            call.responder.resolve(json_text(m_context.identifier));
            return;
        }
    }
    // Unknown modules, and unknown commands within a known module, end here.
    call.responder.reject(not_found_text(call.command));
}

// Native listeners run synchronously on the caller's thread; page listeners get scripts that are
// queued for the main thread, so success means the scripts were queued, not that the pages have
// run them.
Result<void> AppCore::emit(std::string_view event, std::string payload_json, std::optional<std::string> only_window)
{
    if (!is_valid_event_name(event))
        return std::unexpected("Invalid event name \"" + std::string(event) + "\": use ASCII letters, digits, '-', '/', ':' and '_'");
    // Checks the syntax only, without building a JSON value.
    if (!nlohmann::json::accept(payload_json))
        return std::unexpected("The payload of event " + std::string(event) + " is not JSON text");

    for (auto const& handler : m_events.native_listeners(event))
        (*handler)(payload_json);

    // Grouped by window; with no page listeners nothing is posted to the main thread.
    auto targets = m_events.page_listeners(event, only_window);
    if (targets.empty())
        return {};
    std::vector<std::pair<std::string, std::string>> scripts;
    // One script per window carries all of that window's handler ids.
    for (auto const& target : targets)
        scripts.emplace_back(target.window_label, page::event_script(event, target.handler_ids, payload_json));
    // The captured shared pointer keeps the AppCore alive until the queued work has run.
    run_on_main_thread([self = shared_from_this(), scripts = std::move(scripts)] {
        for (auto const& [label, script] : scripts)
            self->backend().evaluate_script(label, script);
    });
    return {};
}

} // namespace tavrel::shell
