// Native message dialogs with two buttons and the native save-file dialog,
// answered through a callback so the caller never waits for the user.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform::desktop {

struct MessageDialog {
    enum class Kind { question, info };
    std::string title;
    std::string message;
    std::string confirm_label;
    std::string cancel_label;
    Kind kind = Kind::question;
};

// Receives true for the confirm button, false for cancel or a closed dialog.
using DialogAnswer = std::function<void(bool)>;
using DialogPresenter = std::function<void(const MessageDialog &, DialogAnswer)>;

// Shows the dialog on the main thread (callable from any thread); the
// answer arrives on the main thread.
void show_message_dialog(MessageDialog dialog, DialogAnswer answer);

// Replaces how dialogs are shown (a test without a window manager answers
// them itself); an empty presenter restores the GTK one.
void set_dialog_presenter(DialogPresenter presenter);

// A save-file dialog with one file filter ("*." + extension).
struct SaveDialog {
    std::string title;
    std::string suggested_name;
    std::string filter_name;
    std::string extension;
};

// The location the user chose: its URI, and its path when it is a local file.
struct SaveChoice {
    std::string uri;
    std::optional<std::filesystem::path> local_path;
};

// Receives the choice, or none when the dialog was cancelled or closed.
using SaveAnswer = std::function<void(std::optional<SaveChoice>)>;
using SaveDialogPresenter = std::function<void(const SaveDialog &, SaveAnswer)>;

// Shows the save dialog on the main thread (callable from any thread); the
// answer arrives on the main thread.
void show_save_dialog(SaveDialog dialog, SaveAnswer answer);

// Replaces how save dialogs are shown (nobody clicks under a test's X
// server); an empty presenter restores the GTK one.
void set_save_dialog_presenter(SaveDialogPresenter presenter);

}  // namespace platform::desktop
