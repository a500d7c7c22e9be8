/*
 * Starts named threads and keeps the ownerless ones in a mutex-guarded list until they are joined.
 * Each member shares an ended flag with its thread, which lets a later start or the destructor
 * tell finished threads from running ones without blocking on them.
 */
#include "platform/runtime/thread_group.h"

#include <pthread.h>

#include <system_error>

namespace platform::runtime {

std::thread named_thread(std::string name, std::move_only_function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
        // The system rejects a name over 15 bytes plus the terminator instead of shortening it, so
        // it is cut here.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        body();
    });
}

ThreadGroup::~ThreadGroup() {
    std::lock_guard lock(mutex_);
    for (auto &member : members_) {
        if (member.ended->load())
            member.thread.join();
        else
            member.thread.detach();
    }
}

std::expected<void, std::string> ThreadGroup::start(std::string name, std::function<void()> body) {
    std::vector<Member> finished;
    std::expected<void, std::string> started;
    {
        std::lock_guard lock(mutex_);
        // Ended members are joined here, so a program that starts a short
        // thread per key release keeps only the ones still running.
        std::erase_if(members_, [&](Member &member) {
            if (!member.ended->load()) return false;
            finished.push_back(std::move(member));
            return true;
        });
        // Shared, because a detached thread may outlive its member and still sets the flag.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread = named_thread(std::move(name), [body = std::move(body), ended]() {
                struct Ended {
                    std::atomic<bool> &flag;
                    ~Ended() { flag.store(true); }
                } mark{*ended};
                body();
            });
            members_.push_back({std::move(thread), std::move(ended)});
        } catch (const std::system_error &error) {
            started = std::unexpected(std::string(error.what()));
        }
    }
    // Joined after the lock is released, so other callers don't wait on a thread's last steps.
    for (auto &member : finished) member.thread.join();
    return started;
}

void ThreadGroup::join_all() {
    for (;;) {
        std::vector<Member> taken;
        {
            std::lock_guard lock(mutex_);
            // Emptying the list under the lock lets bodies call start during the joins; the next
            // pass takes what they added.
            taken.swap(members_);
        }
        if (taken.empty()) return;
        for (auto &member : taken) member.thread.join();
    }
}

std::size_t ThreadGroup::size() const {
    std::lock_guard lock(mutex_);
    // With three threads running, this reads 0 once join_all has taken them.
    return members_.size();
}

ThreadGroup &program_threads() {
    static ThreadGroup group;
    return group;
}

}  // namespace platform::runtime
