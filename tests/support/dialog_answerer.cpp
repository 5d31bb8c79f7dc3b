/*
 * Polls the application's top-level windows from a 20 ms main-loop timer and turns each newly
 * mapped message dialog into a SeenDialog. It then asks the test's DialogChoice for a label and
 * clicks that button or closes the window. A data key on each dialog marks it handled, so later
 * ticks skip it.
 */
#include "dialog_answerer.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

namespace tavrel::test {

namespace {

// Set on a dialog before its choice runs, so a dialog the choice leaves open is never offered
// again.
constexpr char handled_key[] = "tavrel-test-dialog-handled";

std::string without_mnemonic(char const* label)
{
    std::string text = label ? label : "";
    // Every underscore goes, so "_Cancel" reads "Cancel".
    std::erase(text, '_');
    return text;
}

shell::MessageKind kind_of(GtkMessageDialog* dialog)
{
    GtkMessageType type = GTK_MESSAGE_INFO;
    g_object_get(dialog, "message-type", &type, nullptr);
    // Every type but warning and error, such as a question, reads as Info.
    switch (type) {
    case GTK_MESSAGE_WARNING:
        return shell::MessageKind::Warning;
    case GTK_MESSAGE_ERROR:
        return shell::MessageKind::Error;
    default:
        return shell::MessageKind::Info;
    }
}

std::vector<GtkButton*> buttons_of(GtkDialog* dialog)
{
    std::vector<GtkButton*> buttons;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* area = gtk_dialog_get_action_area(dialog);
    G_GNUC_END_IGNORE_DEPRECATIONS
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* item = children; item; item = item->next) {
        // Hidden buttons are left out, so the choice sees only what a user could press, and
        // indexes into the labels match indexes into this vector.
        if (GTK_IS_BUTTON(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            buttons.push_back(GTK_BUTTON(item->data));
    }
    g_list_free(children);
    return buttons;
}

void answer_new_dialogs(DialogChoice const& choose)
{
    std::vector<GtkMessageDialog*> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        // A dialog not mapped yet is skipped here and picked up on a later tick.
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))
            && !g_object_get_data(G_OBJECT(item->data), handled_key))
            found.push_back(GTK_MESSAGE_DIALOG(item->data));
    }
    g_list_free(toplevels);

    for (auto* dialog : found) {
        g_object_set_data(G_OBJECT(dialog), handled_key, GINT_TO_POINTER(1));
        SeenDialog seen;
        char const* title = gtk_window_get_title(GTK_WINDOW(dialog));
        seen.title = title ? title : "";
        char* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        seen.text = text ? text : "";
        g_free(text);
        seen.kind = kind_of(dialog);
        auto buttons = buttons_of(GTK_DIALOG(dialog));
        for (auto* button : buttons)
            seen.buttons.push_back(without_mnemonic(gtk_button_get_label(button)));

        auto choice = choose(seen);
        // Compared by text with leave_dialog_open, whose leading control character keeps it apart
        // from real labels; nullopt never matches.
        if (choice == leave_dialog_open)
            continue;
        // nullopt or a label matching no button closes the window; with duplicate labels the first
        // is pressed. Labels were pushed in button order, so the offset indexes buttons.
        auto pressed = choice ? std::ranges::find(seen.buttons, *choice) : seen.buttons.end();
        if (pressed != seen.buttons.end())
            gtk_button_clicked(buttons[std::size_t(pressed - seen.buttons.begin())]);
        else
            gtk_window_close(GTK_WINDOW(dialog));
    }
}

} // namespace

std::string kind_text(shell::MessageKind kind)
{
    switch (kind) {
    case shell::MessageKind::Warning:
        return "warning";
    case shell::MessageKind::Error:
        return "error";
    case shell::MessageKind::Info:
        break;
    }
    return "info";
}

std::string describe(SeenDialog const& dialog)
{
    std::string buttons;
    for (auto const& label : dialog.buttons)
        buttons += (buttons.empty() ? "" : "|") + label;
    // Buttons OK and Retry on an error titled Print give "error [Print] <text> {OK|Retry}".
    return kind_text(dialog.kind) + " [" + dialog.title + "] " + dialog.text + " {" + buttons + "}";
}

void answer_dialogs(DialogChoice choose)
{
    // The choice moves to the heap, owned by the timer source, whose destroy notify deletes it;
    // returning G_SOURCE_CONTINUE keeps it polling until the source is removed.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
            answer_new_dialogs(*static_cast<DialogChoice*>(data));
            return G_SOURCE_CONTINUE;
        },
        new DialogChoice(std::move(choose)), [](gpointer data) { delete static_cast<DialogChoice*>(data); });
}

std::optional<std::string> press_first_button(SeenDialog const& dialog)
{
    // No visible buttons gives nullopt, which closes the window.
    if (dialog.buttons.empty())
        return std::nullopt;
    return dialog.buttons.front();
}

} // namespace tavrel::test
