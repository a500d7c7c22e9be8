// Objects the shell hands to a page by number (a "rid"): the page keeps
// only the number, the object stays here until the page closes it
// (plugin:resources|close) or its window goes. A number belongs to the
// window that received it; another window's page cannot reach it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace platform::shell {

class ResourceTable {
public:
    using Rid = std::uint32_t;

    template <class T>
    Rid add(std::string_view owner, std::shared_ptr<T> value) {
        return add_entry(owner, std::static_pointer_cast<void>(std::move(value)), typeid(T));
    }

    // The object under `rid` when `owner` holds it and it is a T; null
    // otherwise.
    template <class T>
    std::shared_ptr<T> get(std::string_view owner, Rid rid) const {
        return std::static_pointer_cast<T>(find_entry(owner, rid, typeid(T)));
    }

    // False when `owner` holds no such number.
    bool close(std::string_view owner, Rid rid);
    void close_all(std::string_view owner);
    std::size_t size() const;

private:
    struct Entry {
        std::string owner;
        std::type_index type;
        std::shared_ptr<void> value;
    };
    Rid add_entry(std::string_view owner, std::shared_ptr<void> value, std::type_index type);
    std::shared_ptr<void> find_entry(std::string_view owner, Rid rid, std::type_index type) const;

    mutable std::mutex mutex_;
    std::map<Rid, Entry> entries_;
    Rid next_ = 1;
};

}  // namespace platform::shell
