#include "platform/desktop/dialog.h"

#include "platform/shell/main_thread.h"

#include <gtk/gtk.h>

#include <memory>
#include <mutex>

namespace platform::desktop {
namespace {

std::mutex presenter_mutex;
DialogPresenter presenter;

void show_with_gtk(const MessageDialog &dialog, DialogAnswer answer) {
    GtkWidget *widget = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL,
        dialog.kind == MessageDialog::Kind::info ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
        dialog.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
    auto *owned = new DialogAnswer(std::move(answer));
    g_signal_connect_data(
        widget, "response",
        G_CALLBACK(+[](GtkDialog *self, gint response, gpointer data) {
            const DialogAnswer &reply = *static_cast<DialogAnswer *>(data);
            gtk_widget_destroy(GTK_WIDGET(self));
            reply(response == GTK_RESPONSE_ACCEPT);
        }),
        owned, [](gpointer data, GClosure *) { delete static_cast<DialogAnswer *>(data); }, GConnectFlags(0));
    gtk_widget_show_all(widget);
}

}  // namespace

void show_message_dialog(MessageDialog dialog, DialogAnswer answer) {
    platform::shell::post_to_main([dialog = std::move(dialog), answer = std::move(answer)]() mutable {
        DialogPresenter current;
        {
            std::lock_guard lock(presenter_mutex);
            current = presenter;
        }
        if (current)
            current(dialog, std::move(answer));
        else
            show_with_gtk(dialog, std::move(answer));
    });
}

void set_dialog_presenter(DialogPresenter replacement) {
    std::lock_guard lock(presenter_mutex);
    presenter = std::move(replacement);
}

}  // namespace platform::desktop
