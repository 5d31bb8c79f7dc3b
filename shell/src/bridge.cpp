// The command bridge: every call of the page passes here on the main thread. The checks run in a
// fixed order (the invoke key, the page's origin, the access rights of the shell's own commands)
// before anything is dispatched, so that a refused call runs no code of the program.

#include <tavrel/result/result.h>

#include "app_core.h"
#include "page.h"

#include <nlohmann/json.hpp>

namespace tavrel::shell {

namespace {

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

std::string not_allowed_text(std::string_view command)
{
    return "Command " + std::string(command) + " not allowed";
}

std::string not_found_text(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

std::string_view json_type_name(nlohmann::json const& value)
{
    if (value.is_number_float())
        return "floating point number";
    if (value.is_number_unsigned() || value.is_number_integer())
        return "integer";
    return value.type_name();
}

// Reads the arguments of one of the shell's own commands, rejecting the call on the first
// argument that cannot be read.
class ArgumentReader {
public:
    ArgumentReader(InvokeCall& call)
        : m_call(call)
    {
        m_arguments = nlohmann::json::parse(call.arguments, nullptr, false);
        if (!m_arguments.is_object()) {
            m_call.responder.reject(invalid_arguments_text(call.command, "args", "the arguments are not a JSON object"));
            m_failed = true;
        }
    }

    std::optional<std::string> text(std::string_view key)
    {
        auto value = member(key);
        if (!value)
            return std::nullopt;
        if (!value->is_string())
            return complain(key, *value, "a string"), std::nullopt;
        return value->get<std::string>();
    }

    std::optional<std::uint64_t> unsigned_integer(std::string_view key)
    {
        auto value = member(key);
        if (!value)
            return std::nullopt;
        if (value->is_number_unsigned())
            return value->get<std::uint64_t>();
        return complain(key, *value, "an unsigned integer"), std::nullopt;
    }

    // The member as JSON text, "null" when it is absent.
    std::optional<std::string> optional_json(std::string_view key)
    {
        if (m_failed)
            return std::nullopt;
        auto found = m_arguments.find(key);
        return found == m_arguments.end() ? "null" : found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

private:
    nlohmann::json const* member(std::string_view key)
    {
        if (m_failed)
            return nullptr;
        auto found = m_arguments.find(key);
        if (found == m_arguments.end()) {
            m_call.responder.reject(invalid_arguments_text(m_call.command, key, missing_key_complaint(m_call.command, key)));
            m_failed = true;
            return nullptr;
        }
        return &*found;
    }

    void complain(std::string_view key, nlohmann::json const& value, std::string_view expected)
    {
        auto complaint = "invalid type: " + std::string(json_type_name(value)) + ", expected " + std::string(expected);
        m_call.responder.reject(invalid_arguments_text(m_call.command, key, complaint));
        m_failed = true;
    }

    InvokeCall& m_call;
    nlohmann::json m_arguments;
    bool m_failed { false };
};

std::string json_text(std::string const& value)
{
    return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

void AppCore::handle_page_call(PageCall page)
{
    if (!page.key || !same_key(*page.key, m_invoke_key)) {
        page.responder.reject("Invalid invoke key");
        return;
    }
    // A page that is not ours may not call anything, the program's commands included.
    if (page.origin != Origin::Local) {
        page.responder.reject(not_allowed_text(page.command));
        return;
    }

    InvokeCall call {
        .command = std::move(page.command),
        .arguments = std::move(page.arguments),
        .window_label = std::move(page.window_label),
        .app = shared_from_this(),
        .responder = std::move(page.responder),
    };

    std::string_view command = call.command;
    bool is_core = command.starts_with("core:");
    bool is_plugin = command.starts_with("plugin:");
    if (is_core || is_plugin) {
        if (!is_command_allowed(m_context.access_rights, command, call.window_label, page.origin)) {
            call.responder.reject(not_allowed_text(command));
            return;
        }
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

    if (!m_callbacks.invoke_handler || !m_callbacks.invoke_handler(call))
        call.responder.reject(not_found_text(call.command));
}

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
            auto handler = event ? arguments.unsigned_integer("handler") : std::nullopt;
            if (!handler)
                return;
            if (!is_valid_event_name(*event)) {
                call.responder.reject(invalid_arguments_text(call.command, "event", "invalid event name: " + *event));
                return;
            }
            m_events.add_page(call.window_label, *event, *handler);
            call.responder.resolve(std::to_string(*handler));
            return;
        }
        if (command == "unlisten") {
            auto event = arguments.text("event");
            auto handler = event ? arguments.unsigned_integer("eventId") : std::nullopt;
            if (!handler)
                return;
            m_events.remove_page(call.window_label, *handler);
            call.responder.resolve("null");
            return;
        }
        if (command == "emit" || command == "emit_to") {
            std::optional<std::string> target;
            if (command == "emit_to" && !(target = arguments.text("target")))
                return;
            auto event = arguments.text("event");
            auto payload = event ? arguments.optional_json("payload") : std::nullopt;
            if (!payload)
                return;
            auto sent = emit(*event, std::move(*payload), target);
            if (sent)
                call.responder.resolve("null");
            else
                call.responder.reject(sent.error());
            return;
        }
    } else if (module == "app") {
        if (command == "name") {
            call.responder.resolve(json_text(m_context.package.name.empty() ? m_context.product_name : m_context.package.name));
            return;
        }
        if (command == "version") {
            call.responder.resolve(json_text(m_context.version.empty() ? version_text(m_context.package.version) : m_context.version));
            return;
        }
        if (command == "identifier") {
            call.responder.resolve(json_text(m_context.identifier));
            return;
        }
    }
    call.responder.reject(not_found_text(call.command));
}

Result<void> AppCore::emit(std::string_view event, std::string payload_json, std::optional<std::string> only_window)
{
    if (!is_valid_event_name(event))
        return std::unexpected("Invalid event name \"" + std::string(event) + "\": use ASCII letters, digits, '-', '/', ':' and '_'");
    if (!nlohmann::json::accept(payload_json))
        return std::unexpected("The payload of event " + std::string(event) + " is not JSON text");

    for (auto const& handler : m_events.native_listeners(event))
        (*handler)(payload_json);

    auto targets = m_events.page_listeners(event, only_window);
    if (targets.empty())
        return {};
    std::vector<std::pair<std::string, std::string>> scripts;
    for (auto const& target : targets)
        scripts.emplace_back(target.window_label, page::event_script(event, target.handler_ids, payload_json));
    run_on_main_thread([self = shared_from_this(), scripts = std::move(scripts)] {
        for (auto const& [label, script] : scripts)
            self->backend().evaluate_script(label, script);
    });
    return {};
}

} // namespace tavrel::shell
