// The GTK backend: a GMainLoop on the main thread, one GtkWindow per configured window holding a
// WebKitWebView, the page served from the embedded assets through our own URI scheme, and the
// bridge carried by a script message handler that answers each call later through its reply.
//
// Everything here runs on the main thread except post() and quit(), which only queue work on the
// default main context (both are thread-safe in GLib).

#include "backend.h"

#include "app_core.h"
#include "page.h"

#include <tavrel/result/result.h>
#include <tavrel/shell/paths.h>
#include <tavrel/shell/plugins.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

namespace tavrel::shell {

namespace {

using Work = std::function<void()>;

void queue_on_main_context(Work work, int priority)
{
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            (*static_cast<Work*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

// Keeps a page call's reply (and the script context its value is made in) until it is answered
// on the main thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply))
        , m_context(JSC_CONTEXT(g_object_ref(context)))
    {
    }
    ~PendingReply()
    {
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
    }
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;

    void answer(bool ok, std::string const& payload)
    {
        if (ok) {
            // The result travels as its JSON text; the bridge parses it in the page.
            JSCValue* value = jsc_value_new_string(m_context, payload.c_str());
            webkit_script_message_reply_return_value(m_reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(m_reply, payload.c_str());
        }
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

std::optional<std::string> string_element(JSCValue* array, unsigned index)
{
    JSCValue* element = jsc_value_object_get_property_at_index(array, index);
    std::optional<std::string> text;
    if (element && jsc_value_is_string(element)) {
        char* raw = jsc_value_to_string(element);
        text = raw;
        g_free(raw);
    }
    if (element)
        g_object_unref(element);
    return text;
}

class GtkBackend final : public Backend {
public:
    ~GtkBackend() override
    {
        if (m_loop)
            g_main_loop_unref(m_loop);
    }

    Result<void> init(AppCore& core) override
    {
        m_core = &core;
        auto const& context = core.context();
        if (!context.identifier.empty())
            g_set_prgname(context.identifier.c_str());
        if (!context.product_name.empty())
            g_set_application_name(context.product_name.c_str());
        if (!gtk_init_check(nullptr, nullptr))
            return std::unexpected(std::string("cannot open the display"));
        m_loop = g_main_loop_new(nullptr, FALSE);

        auto on_signal = [](gpointer data) -> gboolean {
            static_cast<GtkBackend*>(data)->m_core->request_exit(0);
            return G_SOURCE_CONTINUE;
        };
        g_unix_signal_add(SIGTERM, on_signal, this);
        g_unix_signal_add(SIGINT, on_signal, this);
        return {};
    }

    Result<void> create_window(WindowConfig const& config) override
    {
        if (find(config.label))
            return std::unexpected("a window labelled " + config.label + " already exists");

        auto entry = std::make_unique<Entry>();
        entry->backend = this;
        entry->label = config.label;
        entry->page_address = page::window_address(config.url);
        entry->zoom_hotkeys = config.zoom_hotkeys;

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        auto detailed = "script-message-with-reply-received::" + std::string(page::message_handler);
        g_signal_connect(content, detailed.c_str(), G_CALLBACK(on_script_message), entry.get());
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(page::message_handler).c_str(), nullptr)) {
            g_object_unref(content);
            return std::unexpected(std::string("the page message handler could not be registered"));
        }
        auto bridge = page::bridge_script(m_core->invoke_key());
        WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

        // The view holds its own references to these three.
        entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(config.private_browsing),
            "user-content-manager", content, "settings", settings, nullptr));
        g_object_unref(content);
        g_object_unref(settings);

        entry->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(entry->window, config.title.c_str());
        gtk_window_set_default_size(entry->window, config.width, config.height);
        gtk_window_set_resizable(entry->window, config.resizable);
        gtk_window_set_decorated(entry->window, config.decorations);
        gtk_window_set_position(entry->window, config.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
        gtk_window_set_keep_above(entry->window, config.always_on_top);
        gtk_window_set_skip_taskbar_hint(entry->window, config.skip_taskbar);
        gtk_window_set_focus_on_map(entry->window, config.focus);
        if (auto const& icon = m_core->context().default_window_icon;
            icon && icon->width > 0 && icon->height > 0 && icon->rgba.size() == std::size_t(icon->width) * std::size_t(icon->height) * 4) {
            GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
            gtk_window_set_icon(entry->window, pixbuf);
            g_object_unref(pixbuf);
            g_bytes_unref(bytes);
        }
        gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(entry->view));

        g_signal_connect(entry->window, "delete-event", G_CALLBACK(on_delete), entry.get());
        g_signal_connect(entry->window, "destroy", G_CALLBACK(on_destroy), entry.get());
        g_signal_connect(entry->window, "focus-in-event", G_CALLBACK(on_focus_in), entry.get());
        g_signal_connect(entry->window, "focus-out-event", G_CALLBACK(on_focus_out), entry.get());
        g_signal_connect(entry->window, "key-press-event", G_CALLBACK(on_key_press), entry.get());
        g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
        g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
        if (config.drag_and_drop)
            take_file_drops(*entry);

        webkit_web_view_load_uri(entry->view, entry->page_address.c_str());
        gtk_widget_show(GTK_WIDGET(entry->view));
        if (config.visible)
            gtk_widget_show(GTK_WIDGET(entry->window));

        m_core->window_created(entry->label);
        m_entries.push_back(std::move(entry));
        return {};
    }

    void run_loop(std::function<void()> on_ready) override
    {
        // Ahead of anything queued before the loop started.
        queue_on_main_context(std::move(on_ready), G_PRIORITY_HIGH);
        g_main_loop_run(m_loop);
    }

    void quit() override
    {
        // Queued rather than direct: a quit before the loop runs would otherwise be lost.
        queue_on_main_context([this] { g_main_loop_quit(m_loop); }, G_PRIORITY_DEFAULT);
    }

    void post(std::function<void()> work) override
    {
        queue_on_main_context(std::move(work), G_PRIORITY_DEFAULT);
    }

    Result<void> show(std::string_view label) override
    {
        return with_window(label, [](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
    }
    Result<void> hide(std::string_view label) override
    {
        // Hiding the top-level unmaps the view, which WebKit takes for a hidden page: it stops
        // drawing and compositing it and throttles its timers, while its scripts and the bridge
        // still run (a window that was only moved away or covered would go on painting).
        return with_window(label, [](GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); });
    }
    Result<void> unminimize(std::string_view label) override
    {
        return with_window(label, [](GtkWindow* window) { gtk_window_deiconify(window); });
    }
    Result<void> set_focus(std::string_view label) override
    {
        return with_window(label, [](GtkWindow* window) { gtk_window_present(window); });
    }
    bool is_visible(std::string_view label) override
    {
        auto* entry = find(label);
        return entry && gtk_widget_get_visible(GTK_WIDGET(entry->window));
    }
    std::string title(std::string_view label) override
    {
        auto* entry = find(label);
        char const* title = entry ? gtk_window_get_title(entry->window) : nullptr;
        return title ? title : "";
    }

    void evaluate_script(std::string_view label, std::string const& script) override
    {
        if (auto* entry = find(label))
            webkit_web_view_evaluate_javascript(entry->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

private:
    struct Entry {
        GtkBackend* backend { nullptr };
        std::string label;
        std::string page_address; // where the view was sent at creation
        GtkWindow* window { nullptr };
        WebKitWebView* view { nullptr };
        bool zoom_hotkeys { false };
    };

    Entry* find(std::string_view label)
    {
        auto it = std::ranges::find_if(m_entries, [&](auto const& entry) { return entry->window && entry->label == label; });
        return it == m_entries.end() ? nullptr : it->get();
    }

    template<typename F>
    Result<void> with_window(std::string_view label, F request)
    {
        auto* entry = find(label);
        if (!entry)
            return std::unexpected("Window " + std::string(label) + " not found");
        request(entry->window);
        return {};
    }

    WebKitWebContext* web_context(bool private_browsing)
    {
        auto*& slot = private_browsing ? m_private_context : m_context;
        if (slot)
            return slot;
        if (private_browsing) {
            slot = webkit_web_context_new_ephemeral();
        } else {
            // Web storage persists in the application's own data folder.
            auto identifier = m_core->context().identifier;
            auto data = app_data_dir(identifier);
            if (data) {
                auto data_dir = (*data / "webview").string();
                auto cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / identifier / "webview").string();
                WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
                    "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
                slot = webkit_web_context_new_with_website_data_manager(manager);
                g_object_unref(manager);
            } else {
                slot = webkit_web_context_new();
            }
        }
        auto scheme = std::string(page::scheme);
        webkit_web_context_register_uri_scheme(slot, scheme.c_str(), on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(slot);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return slot;
    }

    // Serves one file of the embedded page, found by its exact path.
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<GtkBackend*>(data);
        char const* uri = webkit_uri_scheme_request_get_uri(request);
        char const* raw_path = webkit_uri_scheme_request_get_path(request);
        char* decoded = raw_path ? g_uri_unescape_string(raw_path, nullptr) : nullptr;
        std::string path = decoded ? decoded : "";
        g_free(decoded);

        std::optional<std::vector<std::byte>> content;
        auto const& assets = self->m_core->context().assets;
        if (uri && page::is_local_address(uri) && !path.empty() && assets)
            content = assets(path);
        if (!content) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", path.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }

        GBytes* bytes = g_bytes_new(content->data(), content->size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(content->size()));
        webkit_uri_scheme_response_set_content_type(response, std::string(page::mime_type(path)).c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // One call of the page: [command, key, argument JSON text].
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto* entry = static_cast<Entry*>(data);
        AppCore* core = entry->backend->m_core;

        PageCall call;
        call.window_label = entry->label;
        char const* uri = webkit_web_view_get_uri(entry->view);
        call.origin = uri && page::is_local_address(uri) ? Origin::Local : Origin::Remote;

        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
        call.responder = Responder([core, pending](bool ok, std::string payload) mutable {
            // The reply is answered, and released, on the main thread only.
            core->run_on_main_thread([pending = std::move(pending), ok, payload = std::move(payload)] { pending->answer(ok, payload); });
        });

        bool is_array = jsc_value_is_array(message);
        if (is_array)
            call.key = string_element(message, 1);
        if (!call.key) {
            call.responder.reject("Invalid invoke key");
            return TRUE;
        }
        auto command = string_element(message, 0);
        auto arguments = string_element(message, 2);
        if (!command) {
            call.responder.reject("Invalid invoke message: the command is not a string");
            return TRUE;
        }
        call.command = std::move(*command);
        call.arguments = arguments ? std::move(*arguments) : "{}";
        core->handle_page_call(std::move(call));
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* entry = static_cast<Entry*>(data);
        CloseRequested request;
        entry->backend->m_core->deliver_window_event(entry->label, request);
        return *request.m_prevented ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto* entry = static_cast<Entry*>(data);
        entry->window = nullptr;
        entry->view = nullptr;
        entry->backend->m_core->window_destroyed(entry->label);
        entry->backend->m_core->deliver_window_event(entry->label, Destroyed {});
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* entry = static_cast<Entry*>(data);
        entry->backend->m_core->deliver_window_event(entry->label, Focused { .focused = true });
        return FALSE;
    }

    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* entry = static_cast<Entry*>(data);
        entry->backend->m_core->deliver_window_event(entry->label, Focused { .focused = false });
        return FALSE;
    }

    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data)
    {
        auto* entry = static_cast<Entry*>(data);
        if (!entry->zoom_hotkeys || !entry->view || !(event->state & GDK_CONTROL_MASK))
            return FALSE;
        double zoom = webkit_web_view_get_zoom_level(entry->view);
        switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            zoom *= 1.1;
            break;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            zoom /= 1.1;
            break;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            zoom = 1.0;
            break;
        default:
            return FALSE;
        }
        webkit_web_view_set_zoom_level(entry->view, std::clamp(zoom, 0.3, 5.0));
        return TRUE;
    }

    // Every document but the window's own page lacks the bridge, so the view never leaves it: a
    // navigation to another origin (a script setting location, a link, a file dropped on a page
    // that does not take it) is refused, and a new window is never opened in the shell; a web
    // address asked for one opens in the system's browser.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE; // a response of an allowed navigation: WebKit's own choice
        auto* entry = static_cast<Entry*>(data);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri ? uri : "";
        auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? page::NavigationKind::NewWindow : page::NavigationKind::InView;
        switch (page::decide_navigation(entry->page_address, target, kind)) {
        case page::NavigationVerdict::Allow:
            webkit_policy_decision_use(decision);
            break;
        case page::NavigationVerdict::OpenOutside: {
            webkit_policy_decision_ignore(decision);
            // Through the opener as the page's own links go; queued, so that no browser starts
            // from inside WebKit's signal. Without the opener plugin nothing opens.
            AppCore* core = entry->backend->m_core;
            core->run_on_main_thread([app = AppHandle(core->shared_from_this()), target = std::move(target)] { (void)open_url(app, target); });
            break;
        }
        case page::NavigationVerdict::Refuse:
            webkit_policy_decision_ignore(decision);
            break;
        }
        return TRUE;
    }

    // The window, not its page, takes files dropped on it: the view stops being a drop target
    // (WebKit would hand the drop to the page, and open the file when the page leaves it), and the
    // window accepts file lists and reports the dropped paths as a window event.
    void take_file_drops(Entry& entry)
    {
        gtk_drag_dest_unset(GTK_WIDGET(entry.view));
        static GtkTargetEntry const file_lists[] = { { const_cast<gchar*>("text/uri-list"), 0, 0 } };
        gtk_drag_dest_set(GTK_WIDGET(entry.window), GTK_DEST_DEFAULT_ALL, file_lists, 1, GDK_ACTION_COPY);
        g_signal_connect(entry.window, "drag-data-received", G_CALLBACK(on_drag_data_received), &entry);
    }

    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data)
    {
        auto* entry = static_cast<Entry*>(data);
        FilesDropped dropped;
        gchar** uris = gtk_selection_data_get_uris(selection);
        for (gchar** uri = uris; uri && *uri; ++uri) {
            // Only local files have a path; anything else dragged along is left out.
            if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
                dropped.paths.emplace_back(file);
                g_free(file);
            }
        }
        g_strfreev(uris);
        if (!dropped.paths.empty())
            entry->backend->m_core->deliver_window_event(entry->label, dropped);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data)
    {
        // A new document has none of the old one's listeners.
        if (load_event == WEBKIT_LOAD_COMMITTED) {
            auto* entry = static_cast<Entry*>(data);
            entry->backend->m_core->page_reloaded(entry->label);
        }
    }

    AppCore* m_core { nullptr };
    GMainLoop* m_loop { nullptr };
    WebKitWebContext* m_context { nullptr };
    WebKitWebContext* m_private_context { nullptr };
    std::vector<std::unique_ptr<Entry>> m_entries;
};

} // namespace

std::unique_ptr<Backend> make_backend()
{
    return std::make_unique<GtkBackend>();
}

} // namespace tavrel::shell
