#include "platform/shell/resources.h"

#include <vector>

namespace platform::shell {

ResourceTable::Rid ResourceTable::add_entry(std::string_view owner, std::shared_ptr<void> value, std::type_index type) {
    std::lock_guard lock(mutex_);
    // Numbers are never reused within a run, so a stale number a page still
    // holds can never reach a newer object.
    const Rid rid = next_++;
    entries_.emplace(rid, Entry{std::string(owner), type, std::move(value)});
    return rid;
}

std::shared_ptr<void> ResourceTable::find_entry(std::string_view owner, Rid rid, std::type_index type) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(rid);
    if (found == entries_.end() || found->second.owner != owner || found->second.type != type) return nullptr;
    return found->second.value;
}

bool ResourceTable::close(std::string_view owner, Rid rid) {
    std::shared_ptr<void> dropped;  // released outside the lock
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(rid);
    if (found == entries_.end() || found->second.owner != owner) return false;
    dropped = std::move(found->second.value);
    entries_.erase(found);
    return true;
}

void ResourceTable::close_all(std::string_view owner) {
    std::vector<std::shared_ptr<void>> dropped;  // released outside the lock
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.owner != owner) {
            ++it;
            continue;
        }
        dropped.push_back(std::move(it->second.value));
        it = entries_.erase(it);
    }
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace platform::shell
