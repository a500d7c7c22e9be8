/*
 * Shows message and save dialogs without blocking: each request is posted to the main thread,
 * which picks the installed presenter or falls back to GTK. The GTK functions return as soon as
 * the dialog is on screen, and the answer comes later from its "response" signal. Until then the
 * signal connection owns the callback. The two presenters are shared between threads under one
 * mutex.
 */
#include "platform/desktop/dialog.h"

#include "platform/shell/main_thread.h"

#include <gtk/gtk.h>

#include <memory>
#include <mutex>

namespace platform::desktop {
namespace {

std::mutex presenter_mutex;
DialogPresenter presenter;
SaveDialogPresenter save_presenter;

void show_with_gtk(const MessageDialog &dialog, DialogAnswer answer) {
    // The title goes through "%s" because GTK expects a printf format here; a percent sign in the
    // title would otherwise be read as a conversion.
    GtkWidget *widget = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL,
        dialog.kind == MessageDialog::Kind::info ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
        dialog.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
    // A GTK signal carries only a plain pointer, so the callback moves to the heap; the
    // connection's destroy function deletes it when the handler goes away.
    auto *owned = new DialogAnswer(std::move(answer));
    g_signal_connect_data(
        widget, "response",
        G_CALLBACK(+[](GtkDialog *self, gint response, gpointer data) {
            const DialogAnswer &reply = *static_cast<DialogAnswer *>(data);
            // Destroyed before the answer runs, so the dialog is gone even if the callback takes
            // long or opens another.
            gtk_widget_destroy(GTK_WIDGET(self));
            // Closing the window gives a different response code from the confirm button, so it
            // counts as false, like cancel.
            reply(response == GTK_RESPONSE_ACCEPT);
        }),
        owned, [](gpointer data, GClosure *) { delete static_cast<DialogAnswer *>(data); }, GConnectFlags(0));
    gtk_widget_show_all(widget);
}

void show_save_with_gtk(const SaveDialog &dialog, SaveAnswer answer) {
    // The native chooser is not a widget that GTK keeps alive by itself. The reference made here
    // has to last until the response handler releases it.
    GtkFileChooserNative *chooser = gtk_file_chooser_native_new(dialog.title.c_str(), nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser *files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    // Remote locations may be chosen too; those can have a URI but no local path.
    gtk_file_chooser_set_local_only(files, FALSE);
    gtk_file_chooser_set_current_name(files, dialog.suggested_name.c_str());
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + dialog.extension).c_str());
    gtk_file_chooser_add_filter(files, filter);  // takes the floating reference
    auto *owned = new SaveAnswer(std::move(answer));
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog *self, gint response, gpointer data) {
            const SaveAnswer &reply = *static_cast<SaveAnswer *>(data);
            std::optional<SaveChoice> choice;
            if (response == GTK_RESPONSE_ACCEPT) {
                // The returned GFile is a new reference, released below. Without a file the choice
                // stays empty, the same result as a cancelled dialog.
                if (GFile *file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(self))) {
                    choice.emplace();
                    if (char *uri = g_file_get_uri(file)) {
                        choice->uri = uri;
                        g_free(uri);
                    }
                    // Null for a location with no local path, which leaves local_path unset while
                    // the URI remains.
                    if (char *path = g_file_get_path(file)) {
                        choice->local_path = std::filesystem::path(path);
                        g_free(path);
                    }
                    g_object_unref(file);
                }
            }
            reply(std::move(choice));
            g_object_unref(self);
        }),
        owned, [](gpointer data, GClosure *) { delete static_cast<SaveAnswer *>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void show_save_dialog(SaveDialog dialog, SaveAnswer answer) {
    // The lambda is mutable so that the stored answer can be moved out instead of copied.
    platform::shell::post_to_main([dialog = std::move(dialog), answer = std::move(answer)]() mutable {
        SaveDialogPresenter current;
        {
            std::lock_guard lock(presenter_mutex);
            // Copied under the lock and called after it is released, so a presenter can itself
            // call a setter without deadlocking on the mutex. The lookup happens when the main
            // thread runs this, so a presenter installed after the request but before that moment
            // is used.
            current = save_presenter;
        }
        if (current)
            current(dialog, std::move(answer));
        else
            show_save_with_gtk(dialog, std::move(answer));
    });
}

void set_save_dialog_presenter(SaveDialogPresenter replacement) {
    std::lock_guard lock(presenter_mutex);
    save_presenter = std::move(replacement);
}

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
    // Affects dialogs not yet presented; one already handed to the earlier presenter stays with
    // it.
    presenter = std::move(replacement);
}

}  // namespace platform::desktop
