// Message dialogs as GtkMessageDialogs without a parent window. The dialog is not modal to any
// window and does not block the loop: its answer arrives through the "response" signal.

#include "dialog_backend.h"

#include <gtk/gtk.h>

#include <memory>

namespace tavrel::shell {

namespace {

// Info and any value outside the three named kinds fall through to GTK_MESSAGE_INFO.
GtkMessageType message_type(MessageKind kind)
{
    switch (kind) {
    case MessageKind::Warning:
        return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
        return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
        break;
    }
    return GTK_MESSAGE_INFO;
}

// The added buttons answer YES or NO and the stock button answers OK, so any other response, such
// as GTK_RESPONSE_DELETE_EVENT from closing the window, counts as Closed.
DialogAnswer answer_for(int response)
{
    switch (response) {
    case GTK_RESPONSE_OK:
    case GTK_RESPONSE_YES:
    case GTK_RESPONSE_ACCEPT:
        return DialogAnswer::Accepted;
    case GTK_RESPONSE_NO:
    case GTK_RESPONSE_CANCEL:
        return DialogAnswer::Cancelled;
    default:
        return DialogAnswer::Closed;
    }
}

using AnswerHandler = std::function<void(DialogAnswer)>;

} // namespace

void show_native_message(AppCore&, MessageDialog const& dialog, std::function<void(DialogAnswer)> on_answer)
{
    auto const& buttons = dialog.buttons;
    // The stock OK button is used only when neither label is set; with either label set, both
    // buttons are added by hand, and a missing accept label becomes "OK".
    bool platform_ok = !buttons.accept_label && !buttons.cancel_label;
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(dialog.kind),
        platform_ok ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    if (!platform_ok) {
        if (buttons.cancel_label)
            gtk_dialog_add_button(GTK_DIALOG(widget), buttons.cancel_label->c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(widget), buttons.accept_label.value_or("OK").c_str(), GTK_RESPONSE_YES);
        // Enter activates the accept button, not the cancel button.
        gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_YES);
    }

    // The handler lives on the heap for as long as the signal connection does; the destroy notify
    // passed after it deletes it.
    g_signal_connect_data(widget, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
        auto* handler = static_cast<AnswerHandler*>(data);
        // Answer once: destroying the dialog below must not answer again.
        if (*handler) {
            // The handler is moved into a local before the widget is destroyed, so the call below
            // does not read the heap copy that the destroy notify may delete.
            auto answer = std::exchange(*handler, nullptr);
            gtk_widget_destroy(GTK_WIDGET(self));
            answer(answer_for(response));
        }
    }),
        new AnswerHandler(std::move(on_answer)), [](gpointer data, GClosure*) { delete static_cast<AnswerHandler*>(data); }, GConnectFlags(0));
    // Presenting after showing also raises the window, since it has no parent to appear above.
    gtk_widget_show(widget);
    gtk_window_present(GTK_WINDOW(widget));
}

} // namespace tavrel::shell
