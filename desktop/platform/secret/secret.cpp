#include "platform/secret/secret.h"

#include "platform/runtime/thread_group.h"

#include <libsecret/secret.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace platform::secret {

namespace {

// Entries are found by these two attributes whatever schema wrote them.
const SecretSchema SCHEMA = {
    "com.tandrel.quillory.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct GObjectFree {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using Ref = std::unique_ptr<T, GObjectFree>;

struct ErrorFree {
    void operator()(GError *error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct HashFree {
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};

struct ItemsFree {
    void operator()(GList *list) const { g_list_free_full(list, g_object_unref); }
};

struct ValueFree {
    void operator()(SecretValue *value) const { secret_value_unref(value); }
};

std::string message_of(GError *error, std::string_view fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

std::unique_ptr<GHashTable, HashFree> attributes(const std::string &service, const std::string &account) {
    std::unique_ptr<GHashTable, HashFree> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char *>("service"), const_cast<char *>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char *>("account"), const_cast<char *>(account.c_str()));
    return table;
}

using ReadResult = std::expected<std::optional<std::string>, std::string>;
using WriteResult = std::expected<void, std::string>;

ReadResult read_with(SecretService *service, GCancellable *cancel, const std::string &service_name,
                     const std::string &account) {
    auto attrs = attributes(service_name, account);
    GError *raw = nullptr;
    // Locked items are listed but never unlocked: no prompt is ever shown.
    std::unique_ptr<GList, ItemsFree> items(secret_service_search_sync(
        service, &SCHEMA, attrs.get(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        cancel, &raw));
    Error error(raw);
    if (raw) return std::unexpected("Secret Service search failed: " + message_of(raw, "unknown error"));
    if (!items) return std::optional<std::string>();
    for (GList *node = items.get(); node; node = node->next) {
        auto *item = static_cast<SecretItem *>(node->data);
        if (secret_item_get_locked(item)) continue;
        std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
        if (!value) continue;
        const gchar *text = secret_value_get_text(value.get());
        if (!text) return std::unexpected(std::string("the stored secret is not text"));
        return std::optional<std::string>(std::string(text));
    }
    return std::unexpected(std::string("the credential store is locked"));
}

WriteResult write_with(SecretService *service, GCancellable *cancel, const std::string &service_name,
                       const std::string &account, const std::string &label, std::string_view secret) {
    GError *raw = nullptr;
    // Only the default collection's proxy, without its items: whether it is
    // locked is all this needs to know.
    Ref<SecretCollection> collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &raw));
    Error error(raw);
    if (raw) return std::unexpected("Secret Service collection lookup failed: " + message_of(raw, "unknown error"));
    if (!collection) return std::unexpected(std::string("the credential store has no default collection"));
    // Storing into a locked collection would ask the user to unlock it.
    if (secret_collection_get_locked(collection.get())) return std::unexpected(std::string("the credential store is locked"));

    auto attrs = attributes(service_name, account);
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    raw = nullptr;
    const gboolean stored = secret_service_store_sync(service, &SCHEMA, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value.get(), cancel, &raw);
    Error store_error(raw);
    if (!stored) return std::unexpected("Secret Service store failed: " + message_of(raw, "unknown error"));
    return {};
}

// The connection and the thread that owns it. The thread runs a main loop
// on a context of its own, the thread-default context while the service is
// opened, so every signal of the connection is dispatched there too; the
// service is opened, used and released only on that thread.
class Owner {
public:
    Owner() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = runtime::named_thread("quillory-secret", [this] { run(); });
    }

    ~Owner() {
        on_thread([this] {
            g_main_loop_quit(loop_);
            return true;
        });
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;

    // Runs `call` with the service on the owner thread; every D-Bus wait of
    // it, the connection's opening included, ends when `cancel` is
    // cancelled. A connection kept from an earlier call may belong to a
    // daemon that has gone away since: when a call fails on it, the call is
    // made once more on a new one, unless it was cancelled.
    template <class R>
    R with_service(GCancellable *cancel, const std::function<R(SecretService *, GCancellable *)> &call) {
        return on_thread([this, cancel, &call]() -> R {
            const bool kept = service_ != nullptr;
            if (!kept)
                if (auto opened = open(cancel); !opened) return std::unexpected(opened.error());
            R result = call(service_.get(), cancel);
            if (result || !kept || g_cancellable_is_cancelled(cancel)) return result;
            service_.reset();
            if (auto opened = open(cancel); !opened) return std::unexpected(opened.error());
            return call(service_.get(), cancel);
        });
    }

private:
    void run() {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        // Released here, then every signal still queued for it is handled
        // (and finds it gone) before the context goes away.
        service_.reset();
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    std::expected<void, std::string> open(GCancellable *cancel) {
        GError *raw = nullptr;
        // A service of its own rather than libsecret's process-wide one,
        // which the library may hand to other threads.
        service_.reset(static_cast<SecretService *>(
            secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancel, &raw)));
        Error error(raw);
        if (!service_) return std::unexpected("Secret Service unavailable: " + message_of(raw, "no connection"));
        return {};
    }

    // Runs `work` on the owner thread and waits for its result.
    template <class F>
    auto on_thread(F work) -> decltype(work()) {
        using R = decltype(work());
        std::packaged_task<R()> task(std::move(work));
        std::future<R> done = task.get_future();
        auto *job = new std::function<void()>([&task] { task(); });
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()> *>(data))();
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
        return done.get();
    }

    GMainContext *context_;
    GMainLoop *loop_;
    Ref<SecretService> service_;  // owner thread only
    std::thread thread_;
};

// The program's one owner, made on first use and ended by close(). Calls
// hold the lock while they wait, so close() never ends an owner in use.
struct Slot {
    std::mutex mutex;
    std::unique_ptr<Owner> owner;  // under mutex
    ~Slot() { owner.reset(); }
};

Slot &slot() {
    static Slot one;
    return one;
}

// Runs `call` on the owner until it answers or `stop` is requested. The
// stop request cancels the call from whichever thread makes it (GLib allows
// that), so the owner thread comes back from its D-Bus wait at once.
template <class R>
R with_service(const std::stop_token &stop, const std::function<R(SecretService *, GCancellable *)> &call) {
    const auto stopped = [] { return std::unexpected(std::string(STOPPED_TEXT)); };
    if (stop.stop_requested()) return stopped();
    const Ref<GCancellable> cancellable(g_cancellable_new());
    const std::stop_callback cancel_on_stop(stop, [cancel = cancellable.get()] { g_cancellable_cancel(cancel); });
    Slot &s = slot();
    std::lock_guard lock(s.mutex);
    if (g_cancellable_is_cancelled(cancellable.get())) return stopped();
    if (!s.owner) s.owner = std::make_unique<Owner>();
    R result = s.owner->with_service<R>(cancellable.get(), call);
    if (!result && g_cancellable_is_cancelled(cancellable.get())) return stopped();
    return result;
}

}  // namespace

ReadResult read(std::string_view service_name, std::string_view account, std::stop_token stop) {
    const std::string service_text(service_name), account_text(account);
    return with_service<ReadResult>(stop, [&](SecretService *service, GCancellable *cancel) {
        return read_with(service, cancel, service_text, account_text);
    });
}

WriteResult write(std::string_view service_name, std::string_view account, std::string_view label,
                  std::string_view secret, std::stop_token stop) {
    const std::string service_text(service_name), account_text(account), label_text(label);
    return with_service<WriteResult>(stop, [&](SecretService *service, GCancellable *cancel) {
        return write_with(service, cancel, service_text, account_text, label_text, secret);
    });
}

void close() {
    Slot &s = slot();
    std::lock_guard lock(s.mutex);
    s.owner.reset();
}

}  // namespace platform::secret
