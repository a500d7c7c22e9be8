// Events to pages: which window listens for what, and delivering an event
// to those windows' listeners.
#include "platform/shell/main_thread.h"
#include "platform/shell/shell_internal.h"

#include <string>
#include <vector>

namespace platform::shell {

std::expected<void, std::string> Shell::emit(std::string_view event, const Json &payload) {
    std::vector<std::string> labels;
    std::vector<std::shared_ptr<const NativeListener>> native;
    {
        std::lock_guard lock(listeners_->mutex);
        for (const auto &[label, events] : listeners_->by_window)
            if (events.contains(event)) labels.push_back(label);
        for (const auto &[id, listener] : listeners_->native)
            if (listener.first == event) native.push_back(listener.second);
    }
    std::expected<void, std::string> sent;
    for (const auto &label : labels)
        if (sent = emit_to(label, event, payload); !sent) break;
    // Outside the lock: a listener may emit, listen or unlisten itself.
    for (const auto &listener : native) (*listener)(event, payload);
    return sent;
}

std::int64_t Shell::listen_native(std::string event, NativeListener listener) {
    std::lock_guard lock(listeners_->mutex);
    const std::int64_t id = listeners_->next_id++;
    listeners_->native.emplace(id, std::make_pair(std::move(event),
                                                  std::make_shared<const NativeListener>(std::move(listener))));
    return id;
}

void Shell::unlisten_native(std::int64_t id) {
    std::lock_guard lock(listeners_->mutex);
    listeners_->native.erase(id);
}

std::expected<void, std::string> Shell::emit_to(std::string_view label, std::string_view event, const Json &payload) {
    std::string script;
    try {
        script = "window.__QUILLORY_BRIDGE__?.dispatchEvent?.(" +
                 js_string(Json{{"event", event}, {"payload", payload}}) + ");";
    } catch (const std::exception &e) {
        return std::unexpected(std::string("Could not encode event ") + std::string(event) + ": " + e.what());
    }
    post_to_main([this, label = std::string(label), script = std::move(script)]() {
        if (Window *w = window(label)) w->evaluate_script(script);
    });
    return {};
}

Json Shell::listen(std::string_view label, const Json &args) {
    const std::string event = args.value("event", "");
    std::int64_t id = 0;
    {
        std::lock_guard lock(listeners_->mutex);
        id = listeners_->next_id++;
        listeners_->by_window[std::string(label)][event].insert(id);
    }
    // After the page has its answer, so the listener is in place when the
    // waiting action emits.
    for (auto it = awaiting_listeners_.begin(); it != awaiting_listeners_.end();) {
        if (it->first == event) {
            post_to_main(std::move(it->second));
            it = awaiting_listeners_.erase(it);
        } else {
            ++it;
        }
    }
    return id;
}

void Shell::when_listened(std::string event, std::function<void()> action) {
    bool heard = false;
    {
        std::lock_guard lock(listeners_->mutex);
        for (const auto &[label, events] : listeners_->by_window)
            if (const auto it = events.find(event); it != events.end() && !it->second.empty()) heard = true;
    }
    if (heard)
        post_to_main(std::move(action));
    else
        awaiting_listeners_.emplace_back(std::move(event), std::move(action));
}

void Shell::unlisten(std::string_view label, const Json &args) {
    const std::string event = args.value("event", "");
    const std::int64_t id = args.value("eventId", std::int64_t{0});
    std::lock_guard lock(listeners_->mutex);
    const auto window_it = listeners_->by_window.find(label);
    if (window_it == listeners_->by_window.end()) return;
    const auto it = window_it->second.find(event);
    if (it == window_it->second.end()) return;
    it->second.erase(id);
    if (it->second.empty()) window_it->second.erase(it);
}

}  // namespace platform::shell
