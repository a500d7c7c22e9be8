// Native message dialogs with two buttons, answered through a callback so
// the caller never waits for the user.
#pragma once

#include <functional>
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

}  // namespace platform::desktop
