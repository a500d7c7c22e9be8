// One id names one entity: the check every change passes, and the repair of
// a library whose ids name entities of two kinds (earlier versions accepted
// a rule or profile saved under a word's id; the cloud keeps one entity per
// id, so the other never reached it).

#include <array>
#include <unordered_map>

#include "vocabulary/v2.h"

namespace vocabulary::v2 {
namespace {

// The live kinds, in the order in which they keep a shared id: the order in
// which the sync of earlier versions let one replace another under one id,
// so the one kept is the one the cloud holds unless only the other was ever
// sent. Either way the one moved aside gets a new id and is uploaded.
constexpr std::array<std::string_view, 3> KEEPING_ORDER = {"profile", "rule", "term"};

std::size_t kind_index(std::string_view kind) {
    for (std::size_t i = 0; i < KEEPING_ORDER.size(); ++i) {
        if (KEEPING_ORDER[i] == kind) {
            return i;
        }
    }
    return KEEPING_ORDER.size();
}

// What one id names: a live entity of each kind, and what the trash holds.
struct Holders {
    std::array<bool, KEEPING_ORDER.size()> live{};  // by KEEPING_ORDER
    std::string_view trashed;  // the trash entry's kind; empty when none

    bool shared() const {
        std::size_t kinds = 0;
        for (bool held : live) {
            kinds += held;
        }
        const std::size_t trashed_kind = kind_index(trashed);
        const bool another = !trashed.empty() && (trashed_kind == KEEPING_ORDER.size() || !live[trashed_kind]);
        return kinds + another > 1;
    }
};

// Every id of `state` and `trash` with what it names; the keys view them.
std::unordered_map<std::string_view, Holders> holders(const VocabularySnapshot& state, const Trash& trash) {
    std::unordered_map<std::string_view, Holders> out;
    out.reserve(state.profiles.size() + state.rules.size() + state.terms.size() + trash.size());
    for (const auto& profile : state.profiles) {
        out[profile.id].live[0] = true;
    }
    for (const auto& rule : state.rules) {
        out[rule.id].live[1] = true;
    }
    for (const auto& term : state.terms) {
        out[term.id].live[2] = true;
    }
    for (const auto& [id, entry] : trash) {
        out[id].trashed = entry.kind;
    }
    return out;
}

std::size_t count_shared(const std::unordered_map<std::string_view, Holders>& held) {
    std::size_t count = 0;
    for (const auto& [id, holder] : held) {
        count += holder.shared();
    }
    return count;
}

// The new ids of one kind: old id -> new id, for the live entities and the
// trash entries that get one.
struct Renames {
    std::unordered_map<std::string, std::string> live;
    std::unordered_map<std::string, std::string> trashed;

    // What a reference to `id` from a live record (or from the trash)
    // points at now: the entity in its own place if that one moved, else
    // the one in the other place. Empty when it still points at `id`.
    std::string_view target(const std::string& id, bool from_trash) const {
        const auto& near = from_trash ? trashed : live;
        const auto& far = from_trash ? live : trashed;
        if (const auto found = near.find(id); found != near.end()) {
            return found->second;
        }
        if (const auto found = far.find(id); found != far.end()) {
            return found->second;
        }
        return {};
    }
};

template <class Entity>
void rename(std::vector<Entity>& entities, const Renames& renames) {
    for (auto& entity : entities) {
        if (const auto found = renames.live.find(entity.id); found != renames.live.end()) {
            entity.id = found->second;
        }
    }
}

void follow(std::optional<std::string>& reference, const Renames& renames, bool from_trash) {
    if (!reference) {
        return;
    }
    if (const std::string_view target = renames.target(*reference, from_trash); !target.empty()) {
        *reference = std::string(target);
    }
}

// The same for a reference held in a trash entry's record.
void follow(nlohmann::ordered_json& reference, const Renames& renames) {
    if (!reference.is_string()) {
        return;
    }
    if (const std::string_view target = renames.target(reference.get<std::string>(), true); !target.empty()) {
        reference = std::string(target);
    }
}

}  // namespace

Result<void> validate_identities(const VocabularySnapshot& before, const Trash& trash_before,
                                 const VocabularySnapshot& after, const Trash& trash_after) {
    const auto now_held = holders(after, trash_after);
    if (count_shared(now_held) == 0) {
        return {};
    }
    // A library that already held such an id before is repaired when it is
    // opened; a change that only keeps one is not refused for it.
    const auto held_before = holders(before, trash_before);
    for (const auto& [id, holder] : now_held) {
        if (!holder.shared()) {
            continue;
        }
        const auto earlier = held_before.find(id);
        if (earlier == held_before.end() || !earlier->second.shared()) {
            return std::unexpected(std::string(SHARED_ID));
        }
    }
    return {};
}

std::size_t separate_shared_ids(VocabularySnapshot& state, Trash& trash, const std::map<std::string, std::string>& claims) {
    // By KEEPING_ORDER, and last a trash entry of a kind no live entity has.
    std::array<Renames, KEEPING_ORDER.size() + 1> renames;
    std::size_t count = 0;
    for (const auto& [id, holder] : holders(state, trash)) {
        if (!holder.shared()) {
            continue;
        }
        const std::string key(id);
        std::size_t keeper = KEEPING_ORDER.size();
        if (const auto claim = claims.find(key); claim != claims.end()) {
            keeper = kind_index(claim->second);
        }
        for (std::size_t i = 0; keeper == KEEPING_ORDER.size() && i < holder.live.size(); ++i) {
            if (holder.live[i]) {
                keeper = i;
            }
        }
        for (std::size_t i = 0; i < holder.live.size(); ++i) {
            if (holder.live[i] && i != keeper) {
                renames[i].live.emplace(key, uuid());
                ++count;
            }
        }
        const std::size_t trashed = kind_index(holder.trashed);
        if (!holder.trashed.empty() && trashed != keeper) {
            renames[trashed].trashed.emplace(key, uuid());
            ++count;
        }
    }
    if (count == 0) {
        return 0;
    }
    const Renames& profiles = renames[0];
    const Renames& rules = renames[1];
    const Renames& terms = renames[2];
    rename(state.profiles, profiles);
    rename(state.rules, rules);
    rename(state.terms, terms);
    // A rule names a word, and words and rules name a profile: only a word
    // and a profile are ever referred to.
    for (auto& rule : state.rules) {
        follow(rule.term_id, terms, false);
        follow(rule.scope.profile_id, profiles, false);
    }
    for (auto& term : state.terms) {
        follow(term.scope.profile_id, profiles, false);
    }
    Trash renamed;
    for (auto& [id, entry] : trash) {
        std::string key = id;
        for (const Renames& kind : renames) {
            if (const auto found = kind.trashed.find(id); found != kind.trashed.end()) {
                key = found->second;
                if (entry.data.is_object()) {
                    entry.data["id"] = key;
                }
            }
        }
        if (entry.data.is_object()) {
            if (entry.kind == "rule" && entry.data.contains("termId")) {
                follow(entry.data["termId"], terms);
            }
            if (const auto scope = entry.data.find("scope"); scope != entry.data.end() && scope->is_object() &&
                                                             scope->contains("profileId")) {
                follow((*scope)["profileId"], profiles);
            }
        }
        renamed.emplace(std::move(key), std::move(entry));
    }
    trash = std::move(renamed);
    return count;
}

}  // namespace vocabulary::v2
