#include "platform/updater/plugin.h"

#include "platform/log/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace platform::updater {
namespace {

using shell::Json;

constexpr std::string_view PLUGIN_TARGET = "platform::updater";

// The plug-in's way to its shell. The shell lets go of the plug-in when it
// ends; the link is cut then, so a download still running at exit never
// reaches a shell that is gone.
struct ShellLink {
    std::mutex mutex;
    shell::Shell *shell = nullptr;

    template <class F>
    bool with(F &&use) {
        std::lock_guard lock(mutex);
        if (!shell) return false;
        use(*shell);
        return true;
    }
};

class LinkCutter {
public:
    explicit LinkCutter(std::shared_ptr<ShellLink> link) : link_(std::move(link)) {}
    LinkCutter(const LinkCutter &) = delete;
    LinkCutter &operator=(const LinkCutter &) = delete;
    ~LinkCutter() {
        std::lock_guard lock(link_->mutex);
        link_->shell = nullptr;
    }

private:
    std::shared_ptr<ShellLink> link_;
};

struct State {
    std::optional<Updater> updater;
    std::string broken;  // why there is no updater
    runtime::Runtime *runtime = nullptr;
    std::shared_ptr<ShellLink> link;
    std::atomic<bool> installing{false};
};

bool token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool field_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

void check(const std::shared_ptr<State> &state, shell::Invocation &call, const Json &args) {
    http::Headers headers;
    if (const auto given = args.find("headers"); given != args.end() && !given->is_null()) {
        auto read = read_headers(*given);
        if (!read) return call.reply.send(shell::failure(shell::invalid_args(call.command, "headers", read.error())));
        headers = std::move(*read);
    }
    if (!state->updater) return call.reply.send(shell::failure(state->broken));
    runtime::spawn(*state->runtime, [state, reply = call.reply, label = call.window_label,
                                     headers = std::move(headers)]() -> asio::awaitable<void> {
        auto found = co_await state->updater->check(headers);
        if (!found) {
            platform::log::warn(PLUGIN_TARGET, "update check failed: {}", found.error());
            reply.send(shell::failure(found.error()));
            co_return;
        }
        if (!*found) {
            reply.send(Json(nullptr));
            co_return;
        }
        auto update = std::make_shared<Update>(std::move(**found));
        Json handle{{"version", update->version},
                    {"date", update->date ? Json(*update->date) : Json()},
                    {"body", update->notes ? Json(*update->notes) : Json()}};
        const bool held = state->link->with(
            [&](shell::Shell &shell) { handle["rid"] = shell.resources().add(label, std::move(update)); });
        reply.send(held ? shell::CommandResult(std::move(handle)) : shell::failure("Quillory is closing"));
    });
}

void download_and_install(const std::shared_ptr<State> &state, shell::Invocation &call) {
    const auto rid = shell::arg<shell::ResourceTable::Rid>(call, "rid");
    if (!rid) return call.reply.send(std::unexpected(rid.error()));
    const auto channel = shell::optional_arg<std::int64_t>(call, "channel");
    if (!channel) return call.reply.send(std::unexpected(channel.error()));
    if (!state->updater) return call.reply.send(shell::failure(state->broken));
    auto update = call.shell->resources().get<Update>(call.window_label, *rid);
    if (!update) return call.reply.send(shell::failure("The update is no longer available; check for updates again"));
    if (!state->updater->settings().appimage) return call.reply.send(shell::failure(std::string(NOT_AN_APPIMAGE)));
    if (state->installing.exchange(true))
        return call.reply.send(shell::failure("An update is already being installed"));

    runtime::spawn(*state->runtime, [state, update, reply = call.reply, label = call.window_label,
                                     channel = *channel]() -> asio::awaitable<void> {
        struct Installing {
            State &state;
            ~Installing() { state.installing = false; }
        } installing{*state};
        const auto emit = [&](const char *event, Json data) {
            Json payload{{"channel", channel ? Json(*channel) : Json()}, {"event", event}};
            if (!data.is_null()) payload["data"] = std::move(data);
            state->link->with([&](shell::Shell &shell) { (void)shell.emit_to(label, PROGRESS_EVENT, payload); });
        };
        platform::log::info(PLUGIN_TARGET, "installing update {}", update->version);
        const auto progress = [&](const DownloadEvent &event) {
            switch (event.kind) {
                case DownloadEvent::Kind::started: emit("Started", Json{{"contentLength", event.bytes}}); break;
                case DownloadEvent::Kind::progress: emit("Progress", Json{{"chunkLength", event.bytes}}); break;
                case DownloadEvent::Kind::finished: emit("Finished", nullptr); break;
            }
        };
        const auto done = co_await state->updater->download_and_install(*update, progress);
        if (!done) platform::log::warn(PLUGIN_TARGET, "update install failed: {}", done.error());
        reply.send(done ? shell::CommandResult(Json(nullptr)) : shell::failure(done.error()));
    });
}

}  // namespace

std::expected<http::Headers, std::string> read_headers(const Json &headers) {
    if (!headers.is_object()) return std::unexpected(std::string("expected a map of header names to values"));
    http::Headers read;
    for (const auto &[name, value] : headers.items()) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return token_char(c); }))
            return std::unexpected("invalid header name " + Json(name).dump());
        if (!value.is_string() || !field_value(value.get_ref<const std::string &>()))
            return std::unexpected("invalid value of header " + name);
        read.emplace_back(name, value.get<std::string>());
    }
    return read;
}

void install(shell::Shell &shell, runtime::Runtime &runtime, Settings settings) {
    auto state = std::make_shared<State>();
    state->runtime = &runtime;
    state->link = std::make_shared<ShellLink>();
    state->link->shell = &shell;
    if (auto made = Updater::create(std::move(settings)))
        state->updater.emplace(std::move(*made));
    else {
        platform::log::error(PLUGIN_TARGET, "self-update unavailable: {}", made.error());
        state->broken = made.error();
    }
    // Held by the shell's handler only: it goes when the shell does.
    auto cutter = std::make_shared<LinkCutter>(state->link);
    shell.add_plugin(std::string(PLUGIN_NAME), [state, cutter](shell::Invocation &call, const Json &args) {
        const std::string_view command = std::string_view(call.command).substr(call.command.find('|') + 1);
        if (command == "check")
            check(state, call, args);
        else if (command == "download_and_install")
            download_and_install(state, call);
        else
            call.reply.send(shell::failure("Command " + call.command + " not found"));
    });
}

}  // namespace platform::updater
