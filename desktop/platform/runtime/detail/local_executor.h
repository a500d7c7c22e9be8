// The executor wrapper behind task-local values: it installs a frame of
// task-local values on the worker thread around everything it runs. Every
// task runs on one (with no frame), so code of a task never sees the values of
// another task that happened to run it inline.
#pragma once

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace platform::runtime {

namespace detail {

// One installed value; frames chain to the scope they were opened in.
struct LocalFrame {
    std::shared_ptr<LocalFrame> parent;
    const void *key;
    std::shared_ptr<void> value;
};

// The frame installed on this worker thread right now (none outside scopes).
std::shared_ptr<LocalFrame> &current_local_frame();

class InstallFrame {
public:
    explicit InstallFrame(std::shared_ptr<LocalFrame> frame) : saved_(std::move(current_local_frame())) {
        current_local_frame() = std::move(frame);
    }
    ~InstallFrame() { current_local_frame() = std::move(saved_); }
    InstallFrame(const InstallFrame &) = delete;
    InstallFrame &operator=(const InstallFrame &) = delete;

private:
    std::shared_ptr<LocalFrame> saved_;
};

// An executor that installs its frame around everything it runs; every
// resumption of a coroutine spawned on it passes through here.
template <class Inner>
class LocalExecutor {
public:
    LocalExecutor(Inner inner, std::shared_ptr<LocalFrame> frame)
        : inner_(std::move(inner)), frame_(std::move(frame)) {}

    template <class F>
    void execute(F f) const {
        inner_.execute([frame = frame_, f = std::move(f)]() mutable {
            InstallFrame install(frame);
            std::move(f)();
        });
    }

    bool operator==(const LocalExecutor &other) const noexcept {
        return inner_ == other.inner_ && frame_ == other.frame_;
    }
    bool operator!=(const LocalExecutor &other) const noexcept { return !(*this == other); }

    template <class Property>
    auto query(const Property &p) const -> decltype(asio::query(std::declval<const Inner &>(), p)) {
        return asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property &p) const
        -> LocalExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner &>(), p))>> {
        return {asio::require(inner_, p), frame_};
    }

    template <class Property>
    auto prefer(const Property &p) const
        -> LocalExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner &>(), p))>> {
        return {asio::prefer(inner_, p), frame_};
    }

private:
    Inner inner_;
    std::shared_ptr<LocalFrame> frame_;
};

}  // namespace detail

}  // namespace platform::runtime
