// The staging of local changes: a library's records as the sync's desired
// entities, what differs from the cloud's versions, the library views that
// later readers share while the library stands, and the status record with
// its count of what is left to stage (from the last count over what changed
// since, or, without one, over every record compared in place).
#include "commands/vocabulary_sync.h"

#include "platform/runtime/runtime.h"
#include "platform/util/crypto.h"
#include "platform/util/uuid.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace commands::vocabulary_sync {
namespace {

std::unordered_set<std::string> pending_ids(const SyncState &state) {
    std::unordered_set<std::string> ids;
    for (const auto &operation : state.pending) ids.insert(operation.entity_id);
    return ids;
}

// An optional text as the wire writes it: the text, or null.
nlohmann::ordered_json text_or_null(const std::optional<std::string> &text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json scope_data(const quillory_contracts::VocabularyScope &scope) {
    return nlohmann::ordered_json{{"language", text_or_null(scope.language)},
                                  {"profileId", text_or_null(scope.profile_id)}};
}

}  // namespace

int kind_order(std::string_view kind) {
    if (kind == "profile") return 0;
    if (kind == "term") return 1;
    return 2;
}

// ---- staging ---------------------------------------------------------------

SyncEntity entity(std::string entity_id, std::string kind, nlohmann::ordered_json data) {
    SyncEntity out;
    out.entity_id = std::move(entity_id);
    out.kind = std::move(kind);
    out.data = std::move(data);
    out.cursor = "0";
    return out;
}

namespace {

using quillory_contracts::VocabularyProfile;
using quillory_contracts::VocabularyRule;
using quillory_contracts::VocabularyScope;
using quillory_contracts::VocabularyTerm;

bool paused_legacy(const VocabularyRule &rule) { return !rule.enabled && rule.provenance.starts_with("legacy-"); }

// The members of each kind's data, in the order the wire writes them: the
// one list that building an entity, comparing a record with the cloud's
// version and digesting a library all follow. Each value is a text, an
// optional text (null when absent), a scope or a flag.
template <class Visit>
void each_member(const VocabularyTerm &term, Visit &&visit) {
    visit("preferredSpelling", std::string_view(term.preferred_spelling));
    visit("category", term.category);
    visit("scope", term.scope);
    visit("enabled", term.enabled);
    visit("recognitionHint", term.recognition_hint);
    visit("priority", term.priority);
}

template <class Visit>
void each_member(const VocabularyRule &rule, Visit &&visit) {
    visit("termId", rule.term_id);
    visit("name", std::string_view(rule.name));
    visit("original", std::string_view(rule.original));
    visit("replacement", std::string_view(rule.replacement));
    visit("scope", rule.scope);
    visit("matchMode", std::string_view(rule.match_mode == quillory_contracts::VocabularyMatchMode::normalized_phrase
                                            ? "normalizedPhrase"
                                            : "literal"));
    visit("caseSensitive", rule.case_sensitive);
    visit("protectStructuredText", rule.protect_structured_text);
    visit("enabled", rule.enabled);
    visit("provenance", std::string_view(rule.provenance));
}

template <class Visit>
void each_member(const VocabularyProfile &profile, Visit &&visit) {
    visit("name", std::string_view(profile.name));
}

constexpr std::string_view kind_of(const VocabularyTerm &) { return "term"; }
constexpr std::string_view kind_of(const VocabularyRule &) { return "rule"; }
constexpr std::string_view kind_of(const VocabularyProfile &) { return "profile"; }

struct DataBuilder {
    nlohmann::ordered_json &data;
    void operator()(const char *key, std::string_view text) const { data[key] = std::string(text); }
    void operator()(const char *key, const std::optional<std::string> &text) const { data[key] = text_or_null(text); }
    void operator()(const char *key, const VocabularyScope &scope) const { data[key] = scope_data(scope); }
    void operator()(const char *key, bool flag) const { data[key] = flag; }
};

template <class Record>
SyncEntity entity_of(const Record &record) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    each_member(record, DataBuilder{data});
    return entity(record.id, std::string(kind_of(record)), std::move(data));
}

// The language and profile of a scope as the cloud's data holds it, or none
// for a value of another shape.
std::optional<std::pair<const nlohmann::ordered_json *, const nlohmann::ordered_json *>> scope_values(
    const nlohmann::ordered_json &value) {
    if (!value.is_object() || value.size() != 2) return std::nullopt;
    const auto language = value.find("language");
    const auto profile = value.find("profileId");
    if (language == value.end() || profile == value.end()) return std::nullopt;
    return std::pair{&*language, &*profile};
}

// same_json(data of the record's entity, `data`), member by member, without
// building the entity. The cloud's data usually lists the members in the
// order they are visited: each is looked for where the last one was found.
struct DataComparer {
    const nlohmann::ordered_json &data;
    nlohmann::ordered_json::const_iterator next = data.begin();
    std::size_t members = 0;
    bool same = true;

    const nlohmann::ordered_json *member(const char *key) {
        ++members;
        if (!same) return nullptr;
        if (next != data.end() && next.key() == key) return &*next++;
        for (auto item = data.begin(); item != data.end(); ++item) {
            if (item.key() == key) {
                next = std::next(item);
                return &*item;
            }
        }
        same = false;
        return nullptr;
    }
    static bool same_text(const nlohmann::ordered_json &value, std::string_view text) {
        return value.is_string() && value.get_ref<const std::string &>() == text;
    }
    static bool same_optional(const nlohmann::ordered_json &value, const std::optional<std::string> &text) {
        return text ? same_text(value, *text) : value.is_null();
    }
    void operator()(const char *key, std::string_view text) {
        if (const auto *value = member(key); value && !same_text(*value, text)) same = false;
    }
    void operator()(const char *key, const std::optional<std::string> &text) {
        if (const auto *value = member(key); value && !same_optional(*value, text)) same = false;
    }
    void operator()(const char *key, bool flag) {
        if (const auto *value = member(key); value && !(value->is_boolean() && value->get<bool>() == flag))
            same = false;
    }
    void operator()(const char *key, const VocabularyScope &scope) {
        const auto *value = member(key);
        if (!value) return;
        const auto parts = scope_values(*value);
        if (!parts || !same_optional(*parts->first, scope.language) || !same_optional(*parts->second, scope.profile_id))
            same = false;
    }
};

// One record of the library that desired() makes an entity of, without
// making it.
using LocalRecord = std::variant<const VocabularyTerm *, const VocabularyRule *, const VocabularyProfile *>;

std::string_view id_of(const LocalRecord &local) {
    return std::visit([](const auto *record) -> std::string_view { return record->id; }, local);
}

// same_content(entity of `local`, `cloud`); null `cloud` is none.
bool same_as_cloud(const LocalRecord &local, const SyncEntity *cloud) {
    if (!cloud || cloud->deleted) return false;
    return std::visit(
        [&](const auto *record) {
            if (cloud->kind != kind_of(*record) || !cloud->data.is_object()) return false;
            DataComparer compare{cloud->data};
            each_member(*record, compare);
            return compare.same && compare.members == cloud->data.size();
        },
        local);
}

// Calls `take` with every record desired() makes an entity of, in its
// order: the last record of an id is the one its entity comes from.
template <class Take>
void each_desired(const VocabularySnapshot &snapshot, Take &&take) {
    std::unordered_set<std::string_view> paused_only;
    std::unordered_set<std::string_view> named;
    for (const auto &rule : snapshot.rules) {
        if (!rule.term_id) continue;
        (paused_legacy(rule) ? paused_only : named).insert(*rule.term_id);
    }
    for (const auto &term : snapshot.terms) {
        if (!term.enabled && paused_only.contains(term.id) && !named.contains(term.id)) continue;
        take(LocalRecord(&term));
    }
    for (const auto &rule : snapshot.rules)
        if (!paused_legacy(rule)) take(LocalRecord(&rule));
    for (const auto &profile : snapshot.profiles) take(LocalRecord(&profile));
}

// Feeds a digest with each member as kind, length and bytes, so that no two
// different libraries give the same stream. Each kind visits its members in
// one order, so their names would add only bytes to hash.
struct DigestFeeder {
    std::string &out;
    void text(std::string_view bytes) {
        // One append of length, colon and bytes: a full library feeds a
        // few hundred thousand of them, and appends piece by piece cost
        // more than the hashing.
        char digits[24];
        char *end = std::to_chars(std::begin(digits), std::end(digits) - 1, bytes.size()).ptr;
        *end++ = ':';
        const std::size_t head = static_cast<std::size_t>(end - digits);
        const std::size_t at = out.size();
        out.resize(at + head + bytes.size());
        std::memcpy(out.data() + at, digits, head);
        if (!bytes.empty()) std::memcpy(out.data() + at + head, bytes.data(), bytes.size());
    }
    void text_member(const char *, std::string_view value) {
        out += 's';
        text(value);
    }
    // Null `value` is none.
    void optional_member(const char *, const std::string *value) {
        if (value) {
            out += 's';
            text(*value);
        } else {
            out += 'n';
        }
    }
    void scope_member(const char *, const std::string *language, const std::string *profile_id) {
        out += 'o';
        optional_member("language", language);
        optional_member("profileId", profile_id);
    }
    void flag_member(const char *, bool flag) {
        out += flag ? 't' : 'f';
    }
    void operator()(const char *key, std::string_view value) { text_member(key, value); }
    void operator()(const char *key, const std::optional<std::string> &value) {
        optional_member(key, value ? &*value : nullptr);
    }
    void operator()(const char *key, const VocabularyScope &scope) {
        scope_member(key, scope.language ? &*scope.language : nullptr,
                     scope.profile_id ? &*scope.profile_id : nullptr);
    }
    void operator()(const char *key, bool flag) { flag_member(key, flag); }
};

// Feeds the cloud's data as DigestFeeder feeds a record of the kind with
// the same members, each looked up by the name the record visits: a record
// and a cloud version give the same stream exactly when same_as_cloud
// holds. A member missing, one of another type, or one more than a record
// has, and no record is that version (`same` false).
struct CloudFeeder {
    const nlohmann::ordered_json &data;
    DigestFeeder feed;
    std::size_t members = 0;
    bool same = true;

    const nlohmann::ordered_json *member(const char *key) {
        ++members;
        if (!same) return nullptr;
        const auto found = data.find(key);
        if (found == data.end()) {
            same = false;
            return nullptr;
        }
        return &*found;
    }
    // The text a null or text value holds (null for null); false for any
    // other value.
    bool optional_text(const nlohmann::ordered_json &value, const std::string *&text) {
        text = value.is_string() ? &value.get_ref<const std::string &>() : nullptr;
        if (!text && !value.is_null()) same = false;
        return same;
    }
    void operator()(const char *key, std::string_view) {
        const auto *value = member(key);
        if (!value) return;
        if (!value->is_string()) {
            same = false;
            return;
        }
        feed.text_member(key, value->get_ref<const std::string &>());
    }
    void operator()(const char *key, const std::optional<std::string> &) {
        const std::string *text = nullptr;
        if (const auto *value = member(key); value && optional_text(*value, text)) feed.optional_member(key, text);
    }
    void operator()(const char *key, bool) {
        const auto *value = member(key);
        if (!value) return;
        if (!value->is_boolean()) {
            same = false;
            return;
        }
        feed.flag_member(key, value->get<bool>());
    }
    void operator()(const char *key, const VocabularyScope &) {
        const auto *value = member(key);
        if (!value) return;
        const auto parts = scope_values(*value);
        if (!parts) {
            same = false;
            return;
        }
        const std::string *language = nullptr, *profile_id = nullptr;
        if (optional_text(*parts->first, language) && optional_text(*parts->second, profile_id))
            feed.scope_member(key, language, profile_id);
    }
};

}  // namespace

namespace {

// A library fed as its digest reads it, kept whole, with where each
// record's pieces lie: a record's fingerprint is a digest of its kind's and
// its members' pieces, so one feeding serves the digest and the count.
struct FedLibrary {
    struct Pieces {
        std::size_t kind_end;  // the kind from the previous record's end
        std::size_t members;   // the members from here to `end`
        std::size_t end;
    };
    std::string stream;
    std::vector<Pieces> records;  // the terms, then the rules, then the profiles, in list order

    explicit FedLibrary(const VocabularySnapshot &snapshot) {
        const std::size_t count = snapshot.terms.size() + snapshot.rules.size() + snapshot.profiles.size();
        records.reserve(count);
        stream.reserve(count * 192);
        DigestFeeder feed{stream};
        // Every term, rule and profile in list order, with the members the
        // entities are made of: what desired() reads.
        const auto record = [&](const auto &item) {
            feed.text(kind_of(item));
            const std::size_t kind_end = stream.size();
            feed.text(item.id);
            const std::size_t members = stream.size();
            each_member(item, feed);
            records.push_back({kind_end, members, stream.size()});
        };
        for (const auto &term : snapshot.terms) record(term);
        for (const auto &rule : snapshot.rules) record(rule);
        for (const auto &profile : snapshot.profiles) record(profile);
    }

    // The place in `records` of a record of `snapshot`, the snapshot this
    // was fed from.
    std::size_t place_of(const VocabularySnapshot &snapshot, const LocalRecord &local) const {
        return std::visit(
            [&](const auto *record) -> std::size_t {
                using Record = std::remove_cvref_t<decltype(*record)>;
                if constexpr (std::is_same_v<Record, VocabularyTerm>) {
                    return static_cast<std::size_t>(record - snapshot.terms.data());
                } else if constexpr (std::is_same_v<Record, VocabularyRule>) {
                    return snapshot.terms.size() + static_cast<std::size_t>(record - snapshot.rules.data());
                } else {
                    return snapshot.terms.size() + snapshot.rules.size() +
                           static_cast<std::size_t>(record - snapshot.profiles.data());
                }
            },
            local);
    }
    std::string_view kind(const Pieces &pieces) const {
        const std::size_t begin = &pieces == records.data() ? 0 : (&pieces)[-1].end;
        return std::string_view(stream).substr(begin, pieces.kind_end - begin);
    }
    std::string_view members(const Pieces &pieces) const {
        return std::string_view(stream).substr(pieces.members, pieces.end - pieces.members);
    }
};

}  // namespace

std::string library_digest(const VocabularySnapshot &snapshot) {
    return platform::util::sha256_hex(FedLibrary(snapshot).stream);
}

namespace {

// The digests of the last snapshots asked about: a status asks for the
// digest of the same snapshot until the library changes.
struct KnownDigest {
    std::weak_ptr<const VocabularySnapshot> snapshot;
    std::string digest;
};
constexpr std::size_t KEPT_DIGESTS = 4;
std::mutex DIGESTS_MUTEX;
std::vector<KnownDigest> DIGESTS;  // under DIGESTS_MUTEX, oldest first

std::optional<std::string> known_digest(const std::shared_ptr<const VocabularySnapshot> &snapshot) {
    std::lock_guard lock(DIGESTS_MUTEX);
    for (const auto &known : DIGESTS)
        if (known.snapshot.lock() == snapshot) return known.digest;
    return std::nullopt;
}

void remember_digest(const std::shared_ptr<const VocabularySnapshot> &snapshot, const std::string &digest) {
    std::lock_guard lock(DIGESTS_MUTEX);
    std::erase_if(DIGESTS, [](const KnownDigest &known) { return known.snapshot.expired(); });
    if (DIGESTS.size() >= KEPT_DIGESTS) DIGESTS.erase(DIGESTS.begin());
    DIGESTS.push_back({snapshot, digest});
}

}  // namespace

std::string library_digest(const std::shared_ptr<const VocabularySnapshot> &snapshot) {
    if (auto known = known_digest(snapshot)) return std::move(*known);
    std::string digest = library_digest(*snapshot);
    remember_digest(snapshot, digest);
    return digest;
}

EntityMap desired(const VocabularySnapshot &snapshot) {
    EntityMap out;
    each_desired(snapshot, [&](const LocalRecord &local) {
        std::visit([&](const auto *record) { out.insert_or_assign(record->id, entity_of(*record)); }, local);
    });
    return out;
}

bool same_json(const nlohmann::ordered_json &a, const nlohmann::ordered_json &b) {
    // 1 and 1.0 are different content; nlohmann's own == would equate them.
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) {
            return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
        }
        const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (a_negative != b_negative) return false;
        if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_json(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

bool same_content(const SyncEntity *a, const SyncEntity *b) {
    const bool a_deleted = !a || a->deleted;
    const bool b_deleted = !b || b->deleted;
    if (a_deleted || b_deleted) return a_deleted && b_deleted;
    return a->kind == b->kind && same_json(a->data, b->data);
}

bool same_content(const std::optional<SyncEntity> &a, const std::optional<SyncEntity> &b) {
    return same_content(a ? &*a : nullptr, b ? &*b : nullptr);
}

namespace {

// Calls `stage` with (id, local, remote) for every entity that needs an
// operation; both maps are walked together in id order.
template <class Stage>
void each_unstaged(const SyncState &state, const EntityMap &desired_entities, Stage &&stage) {
    const auto pending = pending_ids(state);
    auto local = desired_entities.begin();
    auto remote = state.acknowledged.begin();
    while (local != desired_entities.end() || remote != state.acknowledged.end()) {
        const SyncEntity *l = nullptr;
        const SyncEntity *r = nullptr;
        if (remote == state.acknowledged.end() || (local != desired_entities.end() && local->first < remote->first)) {
            l = &(local++)->second;
        } else if (local == desired_entities.end() || remote->first < local->first) {
            r = &(remote++)->second;
        } else {
            l = &(local++)->second;
            r = &(remote++)->second;
        }
        const std::string &key = l ? std::prev(local)->first : std::prev(remote)->first;
        if (pending.contains(key) || state.conflicts.contains(key)) continue;
        if (same_content(l, r)) continue;
        stage(key, l, r);
    }
}

}  // namespace

void stage_pending(SyncState &state, const EntityMap &desired_entities) {
    std::vector<SyncOperation> added;
    each_unstaged(state, desired_entities, [&](const std::string &id, const SyncEntity *local, const SyncEntity *remote) {
        SyncOperation operation;
        operation.op_id = platform::util::new_uuid_v4_string();
        operation.entity_id = id;
        operation.kind = local ? local->kind : remote->kind;
        operation.expected_revision = remote ? remote->revision : 0;
        operation.deleted = !local;
        operation.data = local ? local->data : nlohmann::ordered_json(nullptr);
        added.push_back(std::move(operation));
    });
    std::move(added.begin(), added.end(), std::back_inserter(state.pending));
    std::stable_sort(state.pending.begin(), state.pending.end(), [](const SyncOperation &a, const SyncOperation &b) {
        return kind_order(a.kind) < kind_order(b.kind);
    });
}

std::size_t unstaged_count(const SyncState &state, const EntityMap &desired_entities) {
    std::size_t count = 0;
    each_unstaged(state, desired_entities, [&](const auto &, const auto *, const auto *) { ++count; });
    return count;
}

namespace {

// The records desired() makes entities of, by id in byte order; of several
// records of one id, the last stands for it.
std::vector<std::pair<std::string_view, LocalRecord>> desired_records(const VocabularySnapshot &snapshot) {
    // Sorted on the ids' first eight bytes as a number, then on the whole
    // id and the place in the lists: the same order as a stable sort by id,
    // with most comparisons one of two numbers instead of two texts.
    struct Place {
        std::uint64_t head;
        std::uint32_t order;
        std::string_view id;
        LocalRecord record;
    };
    std::vector<Place> local;
    local.reserve(snapshot.terms.size() + snapshot.rules.size() + snapshot.profiles.size());
    each_desired(snapshot, [&](const LocalRecord &record) {
        const std::string_view id = id_of(record);
        unsigned char bytes[8] = {};
        std::memcpy(bytes, id.data(), std::min<std::size_t>(id.size(), sizeof bytes));
        std::uint64_t head = 0;
        for (const unsigned char byte : bytes) head = head << 8 | byte;
        local.push_back({head, static_cast<std::uint32_t>(local.size()), id, record});
    });
    std::sort(local.begin(), local.end(), [](const Place &a, const Place &b) {
        if (a.head != b.head) return a.head < b.head;
        if (const auto order = a.id.compare(b.id); order != 0) return order < 0;
        return a.order < b.order;
    });
    std::vector<std::pair<std::string_view, LocalRecord>> last;
    last.reserve(local.size());
    for (std::size_t i = 0; i < local.size(); ++i)
        if (i + 1 == local.size() || local[i + 1].id != local[i].id) last.emplace_back(local[i].id, local[i].record);
    return last;
}

// Walks a library's desired records and a map of what the cloud holds by
// entity id together in id order, and counts `unstaged(record, entry)` for
// each record (a null entry when the map has none for its id) and
// `gone(entry)` for each entry without a record.
template <class Map, class Unstaged, class Gone>
std::size_t count_unstaged(const VocabularySnapshot &snapshot, const Map &cloud, Unstaged &&unstaged, Gone &&gone) {
    std::size_t count = 0;
    auto entry = cloud.begin();
    for (const auto &[id, record] : desired_records(snapshot)) {
        for (; entry != cloud.end() && std::string_view(entry->first) < id; ++entry) count += gone(*entry);
        const typename Map::value_type *known = nullptr;
        if (entry != cloud.end() && entry->first == id) known = &*entry++;
        count += unstaged(record, known);
    }
    for (; entry != cloud.end(); ++entry) count += gone(*entry);
    return count;
}

// What a fingerprint is a digest of: the kind, then the record's members
// as library_digest feeds them.
struct Fingerprinter {
    using Digits = std::array<char, FINGERPRINT_DIGITS>;
    platform::util::Sha256 hasher;
    std::string stream;

    std::string finish() {
        hasher.update(stream);
        stream.clear();
        const Digits print = digits();
        return std::string(print.data(), print.size());
    }
    // The fingerprint of every record fed into `library`, in its order: the
    // stream is read front to back, not in the order of the ids.
    std::vector<Digits> of_each(const FedLibrary &library) {
        std::vector<Digits> out(library.records.size());
        for (std::size_t at = 0; at < out.size(); ++at) {
            hasher.update(library.kind(library.records[at]));
            hasher.update(library.members(library.records[at]));
            out[at] = digits();
        }
        return out;
    }

private:
    // The digest of what was fed, its first bytes as hexadecimal digits in
    // place: a full library makes twenty thousand of them.
    Digits digits() {
        static constexpr char hex[] = "0123456789abcdef";
        const auto digest = hasher.finish();
        Digits out;
        for (std::size_t i = 0; i < FINGERPRINT_DIGITS / 2; ++i) {
            out[2 * i] = hex[digest[i] >> 4];
            out[2 * i + 1] = hex[digest[i] & 0x0F];
        }
        return out;
    }
};

// The fingerprint of a cloud version a record of `Record` could be, or
// UNMATCHED_MARK.
template <class Record>
std::string cloud_fingerprint_as(Fingerprinter &fingerprint, const SyncEntity &cloud) {
    fingerprint.stream.clear();
    CloudFeeder feeder{cloud.data, DigestFeeder{fingerprint.stream}};
    feeder.feed.text(kind_of(Record{}));
    each_member(Record{}, feeder);
    if (!feeder.same || feeder.members != cloud.data.size()) return std::string(UNMATCHED_MARK);
    return fingerprint.finish();
}

std::string cloud_mark(Fingerprinter &fingerprint, const SyncEntity &cloud) {
    if (cloud.deleted) return std::string(DELETED_MARK);
    if (!cloud.data.is_object()) return std::string(UNMATCHED_MARK);
    if (cloud.kind == "term") return cloud_fingerprint_as<VocabularyTerm>(fingerprint, cloud);
    if (cloud.kind == "rule") return cloud_fingerprint_as<VocabularyRule>(fingerprint, cloud);
    if (cloud.kind == "profile") return cloud_fingerprint_as<VocabularyProfile>(fingerprint, cloud);
    return std::string(UNMATCHED_MARK);
}

bool is_fingerprint(std::string_view mark) {
    return mark != PENDING_MARK && mark != DELETED_MARK && mark != UNMATCHED_MARK;
}

}  // namespace

std::size_t unstaged_count(const SyncState &state, const VocabularySnapshot &snapshot) {
    // Pending or in conflict: never staged.
    std::unordered_set<std::string_view> waiting;
    for (const auto &operation : state.pending) waiting.insert(operation.entity_id);
    for (const auto &[id, conflict] : state.conflicts) waiting.insert(id);
    return count_unstaged(
        snapshot, state.acknowledged,
        [&](const LocalRecord &record, const EntityMap::value_type *known) {
            return (waiting.empty() || !waiting.contains(id_of(record))) &&
                   !same_as_cloud(record, known ? &known->second : nullptr);
        },
        // What the library no longer holds stages a deletion, unless the
        // cloud deleted it too.
        [&](const EntityMap::value_type &cloud) { return !cloud.second.deleted && !waiting.contains(cloud.first); });
}

Fingerprints cloud_fingerprints(const SyncState &state) {
    Fingerprints out;
    Fingerprinter fingerprint;
    for (const auto &[id, cloud] : state.acknowledged) out.emplace_hint(out.end(), id, cloud_mark(fingerprint, cloud));
    for (const auto &operation : state.pending) out.insert_or_assign(operation.entity_id, std::string(PENDING_MARK));
    for (const auto &[id, conflict] : state.conflicts) out.insert_or_assign(id, std::string(PENDING_MARK));
    return out;
}

namespace {

// unstaged_count(state, snapshot) from fingerprints by id in byte order,
// with the snapshot as `library` was fed from it.
template <class Entries>
std::size_t count_from_fingerprints(const Entries &cloud, const VocabularySnapshot &snapshot,
                                    const FedLibrary &library) {
    const auto local = Fingerprinter{}.of_each(library);
    return count_unstaged(
        snapshot, cloud,
        [&](const LocalRecord &record, const typename Entries::value_type *known) {
            if (!known) return true;
            if (known->second == PENDING_MARK) return false;
            const auto &print = local[library.place_of(snapshot, record)];
            return !is_fingerprint(known->second) || known->second != std::string_view(print.data(), print.size());
        },
        [](const typename Entries::value_type &entry) {
            return entry.second != PENDING_MARK && entry.second != DELETED_MARK;
        });
}

}  // namespace

std::size_t unstaged_count(const Fingerprints &cloud, const VocabularySnapshot &snapshot) {
    return count_from_fingerprints(cloud, snapshot, FedLibrary(snapshot));
}

std::size_t unstaged_count(const FingerprintView &cloud, const VocabularySnapshot &snapshot) {
    return count_from_fingerprints(cloud.entries, snapshot, FedLibrary(snapshot));
}

LibraryCount digest_or_count(const std::shared_ptr<const VocabularySnapshot> &snapshot, std::string_view digest,
                             const std::function<std::shared_ptr<const FingerprintView>()> &cloud) {
    LibraryCount out;
    if (auto known = known_digest(snapshot)) {
        out.digest = std::move(*known);
        if (out.digest == digest) return out;
        if (const auto fingerprints = cloud()) out.unstaged = unstaged_count(*fingerprints, *snapshot);
        return out;
    }
    const FedLibrary library(*snapshot);
    out.digest = platform::util::sha256_hex(library.stream);
    remember_digest(snapshot, out.digest);
    if (out.digest == digest) return out;
    if (const auto fingerprints = cloud())
        out.unstaged = count_from_fingerprints(fingerprints->entries, *snapshot, library);
    return out;
}

namespace {

// The last view of each library a reader asked for; its desired entities
// are built only when a reader needs them (the status does not).
struct KnownView {
    std::weak_ptr<::vocabulary::VocabularyV2Repository> repository;
    std::shared_ptr<const VocabularySnapshot> snapshot;
    std::shared_ptr<const EntityMap> desired;
};
std::mutex VIEWS_MUTEX;
std::vector<KnownView> VIEWS;  // under VIEWS_MUTEX; one per library

// A full library's snapshot, desired entities and sync state take about as
// long to free as to build: what a reader replaces is freed on the blocking
// pool, not in the time of the reader (the status the page waits for).
template <class T>
void free_later(T value) {
    (void)platform::runtime::spawn_blocking(platform::runtime::process_runtime(),
                                            [held = std::move(value)]() mutable { T gone = std::move(held); });
}

void keep_view(const ::vocabulary::RepositoryRef &repository, KnownView view) {
    std::vector<KnownView> replaced;
    {
        std::lock_guard lock(VIEWS_MUTEX);
        for (auto known = VIEWS.begin(); known != VIEWS.end();) {
            const auto held = known->repository.lock();
            if (!held || held == repository) {
                replaced.push_back(std::move(*known));
                known = VIEWS.erase(known);
            } else {
                ++known;
            }
        }
        VIEWS.push_back(std::move(view));
    }
    free_later(std::move(replaced));
}

std::shared_ptr<const EntityMap> known_desired(const ::vocabulary::RepositoryRef &repository,
                                               const std::shared_ptr<const VocabularySnapshot> &snapshot) {
    std::lock_guard lock(VIEWS_MUTEX);
    for (const auto &known : VIEWS)
        if (known.snapshot == snapshot && known.repository.lock() == repository) return known.desired;
    return nullptr;
}

}  // namespace

Result<std::shared_ptr<const VocabularySnapshot>> library_snapshot(const ::vocabulary::RepositoryRef &repository) {
    return repository->shared_snapshot();
}

Result<LibraryView> library_view(const ::vocabulary::RepositoryRef &repository) {
    auto snapshot = library_snapshot(repository);
    if (!snapshot) return std::unexpected(snapshot.error());
    return library_view_of(repository, std::move(*snapshot));
}

LibraryView library_view_of(const ::vocabulary::RepositoryRef &repository,
                            std::shared_ptr<const VocabularySnapshot> snapshot) {
    if (auto known = known_desired(repository, snapshot)) return LibraryView{std::move(snapshot), std::move(known)};
    LibraryView view{std::move(snapshot), nullptr};
    view.desired = std::make_shared<const EntityMap>(desired(*view.snapshot));
    keep_view(repository, {repository, view.snapshot, view.desired});
    return view;
}

std::vector<std::string> prunable_acknowledged(const SyncState &state, const VocabularySnapshot &snapshot) {
    std::vector<std::string> gone;
    const auto &held = state.acknowledged;
    if (std::none_of(held.begin(), held.end(), [](const auto &entry) { return entry.second.deleted; })) return gone;
    std::unordered_set<std::string_view> in_library;
    for (const auto &term : snapshot.terms) in_library.insert(term.id);
    for (const auto &rule : snapshot.rules) in_library.insert(rule.id);
    for (const auto &profile : snapshot.profiles) in_library.insert(profile.id);
    for (const auto &item : snapshot.deleted_items) in_library.insert(item.id);
    const auto pending = pending_ids(state);
    for (const auto &[id, acknowledged] : held)
        if (acknowledged.deleted && !in_library.contains(id) && !pending.contains(id) && !state.conflicts.contains(id))
            gone.push_back(id);
    return gone;
}

// ---- status ----------------------------------------------------------------

VocabularySyncStatus status(const std::optional<std::string> &account_id, const SyncState &state,
                            const std::optional<VocabularySnapshot> &snapshot) {
    VocabularySyncStatus out;
    if (snapshot) {
        // Counted, not staged into a copy: the same operations, without
        // copying a state that may hold tens of thousands of entities.
        out.pending = state.pending.size() + unstaged_count(state, *snapshot);
    } else {
        out.pending = state.pending.size();
    }
    for (const auto &[id, conflict] : state.conflicts) out.conflicts.push_back(conflict);
    out.authenticated = account_id.has_value();
    out.account_id = account_id;
    out.enabled = state.enabled;
    out.last_synced_at = state.last_synced_at;
    out.set_aside = state.set_aside.size();
    return out;
}

namespace {

// A snapshot's records by id, for the desired entity of one id without
// building them all.
struct LibraryIndex {
    std::unordered_map<std::string_view, const quillory_contracts::VocabularyTerm *> terms;
    std::unordered_map<std::string_view, const quillory_contracts::VocabularyRule *> rules;
    std::unordered_map<std::string_view, const quillory_contracts::VocabularyProfile *> profiles;
    // Term id -> rules naming it: (paused legacy ones, all others).
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> naming;

    explicit LibraryIndex(const VocabularySnapshot &snapshot) : LibraryIndex(snapshot, nullptr) {}
    // Only the records of the ids in `only` (and the rules naming them), for
    // desired_at of those ids alone: one pass over the lists, without maps
    // of the whole library.
    LibraryIndex(const VocabularySnapshot &snapshot, const std::unordered_set<std::string> *only) {
        const auto wanted = [&](const std::string &id) { return !only || only->contains(id); };
        for (const auto &term : snapshot.terms)
            if (wanted(term.id)) terms.insert_or_assign(term.id, &term);
        for (const auto &rule : snapshot.rules) {
            if (wanted(rule.id)) rules.insert_or_assign(rule.id, &rule);
            if (rule.term_id && wanted(*rule.term_id)) {
                auto &count = naming[*rule.term_id];
                ++(paused_legacy(rule) ? count.first : count.second);
            }
        }
        for (const auto &profile : snapshot.profiles)
            if (wanted(profile.id)) profiles.insert_or_assign(profile.id, &profile);
    }

    // The record desired(snapshot) makes the entity of `id` from, the same
    // choices in the same order.
    std::optional<LocalRecord> desired_at(std::string_view id) const {
        if (const auto profile = profiles.find(id); profile != profiles.end()) return LocalRecord(profile->second);
        if (const auto rule = rules.find(id); rule != rules.end() && !paused_legacy(*rule->second))
            return LocalRecord(rule->second);
        const auto term = terms.find(id);
        if (term == terms.end()) return std::nullopt;
        const auto named = naming.find(id);
        if (!term->second->enabled && named != naming.end() && named->second.first > 0 && named->second.second == 0)
            return std::nullopt;
        return LocalRecord(term->second);
    }
};

// desired(snapshot) at one id by looking through the lists: for the few
// ids an edit changed, cheaper than indexing the whole library.
struct LibraryScan {
    const VocabularySnapshot &snapshot;

    std::optional<LocalRecord> desired_at(std::string_view id) const {
        for (auto profile = snapshot.profiles.rbegin(); profile != snapshot.profiles.rend(); ++profile)
            if (profile->id == id) return LocalRecord(&*profile);
        for (auto rule = snapshot.rules.rbegin(); rule != snapshot.rules.rend(); ++rule)
            if (rule->id == id && !paused_legacy(*rule)) return LocalRecord(&*rule);
        const auto term = std::find_if(snapshot.terms.rbegin(), snapshot.terms.rend(),
                                       [&](const auto &candidate) { return candidate.id == id; });
        if (term == snapshot.terms.rend()) return std::nullopt;
        if (!term->enabled) {
            std::size_t paused = 0, other = 0;
            for (const auto &rule : snapshot.rules)
                if (rule.term_id == id) ++(paused_legacy(rule) ? paused : other);
            if (paused > 0 && other == 0) return std::nullopt;
        }
        return LocalRecord(&*term);
    }
};

// Up to this many ids are looked up by scanning the lists; more, through
// an index of just those ids.
constexpr std::size_t SCANNED_IDS = 16;
// Past this many changed ids, a count over the whole library is cheaper.
constexpr std::size_t INCREMENTAL_COUNT_LIMIT = 2'000;

// The ids whose desired entity may differ between two snapshots whose lists
// hold the same ids in the same places, save for records added or removed
// at their ends (an edit, an added word); none when they moved otherwise.
std::optional<std::unordered_set<std::string>> changed_in_place(const VocabularySnapshot &before,
                                                                const VocabularySnapshot &after) {
    std::unordered_set<std::string> out;
    const auto walk = [&](const auto &old_list, const auto &new_list, auto &&also) {
        const std::size_t common = std::min(old_list.size(), new_list.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (old_list[i].id != new_list[i].id) return false;
            if (!(old_list[i] == new_list[i])) {
                out.insert(new_list[i].id);
                also(old_list[i]);
                also(new_list[i]);
            }
        }
        for (const auto *list : {&old_list, &new_list})
            for (std::size_t i = common; i < list->size(); ++i) {
                out.insert((*list)[i].id);
                also((*list)[i]);
            }
        return out.size() <= INCREMENTAL_COUNT_LIMIT;
    };
    const auto nothing = [](const auto &) {};
    // Whether a word is synced at all depends on the rules that name it.
    const auto words = [&](const quillory_contracts::VocabularyRule &rule) {
        if (rule.term_id) out.insert(*rule.term_id);
    };
    if (!walk(before.terms, after.terms, nothing) || !walk(before.profiles, after.profiles, nothing) ||
        !walk(before.rules, after.rules, words) || out.size() > INCREMENTAL_COUNT_LIMIT)
        return std::nullopt;
    return out;
}

// Ids whose desired entity may differ between two snapshots.
std::unordered_set<std::string> changed_ids(const LibraryIndex &before, const LibraryIndex &after) {
    std::unordered_set<std::string> out;
    const auto compare = [&](const auto &old_records, const auto &new_records, auto &&also) {
        for (const auto &[id, record] : new_records) {
            const auto old_record = old_records.find(id);
            if (old_record == old_records.end() || !(*old_record->second == *record)) {
                out.emplace(id);
                also(*record);
                if (old_record != old_records.end()) also(*old_record->second);
            }
        }
        for (const auto &[id, record] : old_records)
            if (!new_records.contains(id)) {
                out.emplace(id);
                also(*record);
            }
    };
    const auto nothing = [](const auto &) {};
    compare(before.terms, after.terms, nothing);
    compare(before.profiles, after.profiles, nothing);
    // Whether a word is synced at all depends on the rules that name it.
    compare(before.rules, after.rules, [&](const quillory_contracts::VocabularyRule &rule) {
        if (rule.term_id) out.insert(*rule.term_id);
    });
    return out;
}

// Ids whose staging may differ between two states: their cloud version,
// whether they are in conflict, whether an operation is pending for them.
std::unordered_set<std::string> changed_ids(const SyncState &before, const SyncState &after) {
    std::unordered_set<std::string> out;
    auto old_entry = before.acknowledged.begin();
    auto new_entry = after.acknowledged.begin();
    while (old_entry != before.acknowledged.end() || new_entry != after.acknowledged.end()) {
        if (new_entry == after.acknowledged.end() ||
            (old_entry != before.acknowledged.end() && old_entry->first < new_entry->first)) {
            out.insert((old_entry++)->first);
        } else if (old_entry == before.acknowledged.end() || new_entry->first < old_entry->first) {
            out.insert((new_entry++)->first);
        } else {
            if (!(old_entry->second == new_entry->second)) out.insert(old_entry->first);
            ++old_entry;
            ++new_entry;
        }
    }
    for (const auto &[id, conflict] : before.conflicts)
        if (!after.conflicts.contains(id)) out.insert(id);
    for (const auto &[id, conflict] : after.conflicts)
        if (!before.conflicts.contains(id)) out.insert(id);
    // Staging asks only whether an operation is pending for an id.
    if (before.pending != after.pending) {
        const auto old_pending = pending_ids(before), new_pending = pending_ids(after);
        for (const auto &id : old_pending)
            if (!new_pending.contains(id)) out.insert(id);
        for (const auto &id : new_pending)
            if (!old_pending.contains(id)) out.insert(id);
    }
    return out;
}

// Whether an operation is pending for an id: for a few ids, a look through
// the list is cheaper than a set of every pending id.
class PendingIds {
public:
    PendingIds(const SyncState &state, std::size_t lookups) : state_(state) {
        if (lookups > SCANNED_IDS) ids_ = pending_ids(state);
    }
    bool contains(const std::string &id) const {
        if (ids_) return ids_->contains(id);
        return std::ranges::any_of(state_.pending, [&](const SyncOperation &op) { return op.entity_id == id; });
    }

private:
    const SyncState &state_;
    std::optional<std::unordered_set<std::string>> ids_;
};

// Whether `id` would be staged: stage_pending's test for one id.
template <class Library>
bool unstaged(const SyncState &state, const PendingIds &pending, const Library &library, const std::string &id) {
    if (pending.contains(id) || state.conflicts.contains(id)) return false;
    const auto local = library.desired_at(id);
    const auto found = state.acknowledged.find(id);
    const SyncEntity *cloud = found == state.acknowledged.end() ? nullptr : &found->second;
    if (!local) return cloud && !cloud->deleted;
    return !same_as_cloud(*local, cloud);
}

// A count of what is left to stage for one state and snapshot, with what
// the next count needs to start from them.
struct KnownCount {
    std::shared_ptr<const SyncState> state;
    std::shared_ptr<const VocabularySnapshot> snapshot;
    std::shared_ptr<const LibraryIndex> index;  // of `snapshot`, built on first need
    std::size_t count = 0;
};
// The counts of the last few states, one each, oldest first: a run tells
// the count of the state it writes, and a status that meanwhile counts the
// state before must not leave the next status to count the new one from
// nothing.
constexpr std::size_t KEPT_COUNTS = 2;
std::mutex COUNT_MUTEX;
std::vector<KnownCount> COUNTS;  // under COUNT_MUTEX

// The count to start from: the one for this state, else the newest.
KnownCount starting_count(const std::shared_ptr<const SyncState> &state) {
    std::lock_guard lock(COUNT_MUTEX);
    for (auto known = COUNTS.rbegin(); known != COUNTS.rend(); ++known)
        if (known->state == state) return *known;
    return COUNTS.empty() ? KnownCount{} : COUNTS.back();
}

void keep_count(KnownCount count) {
    std::vector<KnownCount> replaced;
    {
        std::lock_guard lock(COUNT_MUTEX);
        for (auto known = COUNTS.begin(); known != COUNTS.end();) {
            if (known->state == count.state) {
                replaced.push_back(std::move(*known));
                known = COUNTS.erase(known);
            } else {
                ++known;
            }
        }
        COUNTS.push_back(std::move(count));
        while (COUNTS.size() > KEPT_COUNTS) {
            replaced.push_back(std::move(COUNTS.front()));
            COUNTS.erase(COUNTS.begin());
        }
    }
    free_later(std::move(replaced));
}

}  // namespace

std::size_t unstaged_count(const std::shared_ptr<const SyncState> &state,
                           const std::shared_ptr<const VocabularySnapshot> &snapshot) {
    KnownCount known = starting_count(state);
    if (known.state == state && known.snapshot == snapshot) return known.count;
    std::size_t count = 0;
    std::shared_ptr<const LibraryIndex> index;
    // A change of most of a state (a first upload's commit) is counted
    // faster whole than entity by entity.
    std::optional<std::unordered_set<std::string>> state_changes;
    if (known.state && known.snapshot && known.state != state) {
        state_changes = changed_ids(*known.state, *state);
        if (state_changes->size() > INCREMENTAL_COUNT_LIMIT) state_changes.reset();
    }
    if (known.state && known.snapshot && (known.state == state || state_changes)) {
        // From the last count, over what changed since: a few entities
        // after an edit or a commit, not the whole library.
        count = known.count;
        const auto indexed = [&]() -> const LibraryIndex & {
            if (!known.index) known.index = std::make_shared<const LibraryIndex>(*known.snapshot);
            return *known.index;
        };
        if (state_changes) {
            const PendingIds old_pending(*known.state, state_changes->size());
            const PendingIds new_pending(*state, state_changes->size());
            const auto recount = [&](const auto &library) {
                for (const auto &id : *state_changes) {
                    count -= unstaged(*known.state, old_pending, library, id);
                    count += unstaged(*state, new_pending, library, id);
                }
            };
            if (state_changes->size() <= SCANNED_IDS) {
                recount(LibraryScan{*known.snapshot});
            } else if (known.index) {
                recount(*known.index);
            } else {
                recount(LibraryIndex(*known.snapshot, &*state_changes));
            }
        }
        index = known.index;
        if (known.snapshot != snapshot) {
            if (auto changes = changed_in_place(*known.snapshot, *snapshot)) {
                index = nullptr;
                const PendingIds pending(*state, changes->size());
                const auto recount = [&](const auto &before, const auto &after) {
                    for (const auto &id : *changes) {
                        count -= unstaged(*state, pending, before, id);
                        count += unstaged(*state, pending, after, id);
                    }
                };
                if (changes->size() <= SCANNED_IDS) {
                    recount(LibraryScan{*known.snapshot}, LibraryScan{*snapshot});
                } else {
                    recount(LibraryIndex(*known.snapshot, &*changes), LibraryIndex(*snapshot, &*changes));
                }
            } else {
                index = std::make_shared<const LibraryIndex>(*snapshot);
                const PendingIds pending(*state, std::numeric_limits<std::size_t>::max());
                for (const auto &id : changed_ids(indexed(), *index)) {
                    count -= unstaged(*state, pending, indexed(), id);
                    count += unstaged(*state, pending, *index, id);
                }
            }
        }
    } else {
        count = unstaged_count(*state, *snapshot);
    }
    keep_count(KnownCount{state, snapshot, std::move(index), count});
    free_later(std::move(known));
    return count;
}

void remember_unstaged_count(const std::shared_ptr<const SyncState> &state,
                             const std::shared_ptr<const VocabularySnapshot> &snapshot, std::size_t count) {
    keep_count(KnownCount{state, snapshot, nullptr, count});
}

namespace {

// The fingerprints of the last state asked about: the next state, a run's
// commit or an edit staged later, differs from it in a few entities.
struct KnownFingerprints {
    std::shared_ptr<const SyncState> state;
    std::shared_ptr<const Fingerprints> fingerprints;
};
std::mutex FINGERPRINTS_MUTEX;
KnownFingerprints FINGERPRINTS;  // under FINGERPRINTS_MUTEX

}  // namespace

std::shared_ptr<const Fingerprints> cloud_fingerprints(const std::shared_ptr<const SyncState> &state) {
    KnownFingerprints known;
    {
        std::lock_guard lock(FINGERPRINTS_MUTEX);
        known = FINGERPRINTS;
    }
    if (known.state == state) return known.fingerprints;
    std::shared_ptr<const Fingerprints> made;
    std::optional<std::unordered_set<std::string>> changes;
    if (known.state) {
        changes = changed_ids(*known.state, *state);
        if (changes->size() > INCREMENTAL_COUNT_LIMIT) changes.reset();
    }
    if (changes) {
        Fingerprints next = *known.fingerprints;
        const PendingIds pending(*state, changes->size());
        Fingerprinter fingerprint;
        for (const auto &id : *changes) {
            if (pending.contains(id) || state->conflicts.contains(id)) {
                next.insert_or_assign(id, std::string(PENDING_MARK));
            } else if (const auto cloud = state->acknowledged.find(id); cloud != state->acknowledged.end()) {
                next.insert_or_assign(id, cloud_mark(fingerprint, cloud->second));
            } else {
                next.erase(id);
            }
        }
        made = std::make_shared<const Fingerprints>(std::move(next));
    } else {
        made = std::make_shared<const Fingerprints>(cloud_fingerprints(*state));
    }
    {
        std::lock_guard lock(FINGERPRINTS_MUTEX);
        FINGERPRINTS = KnownFingerprints{state, made};
    }
    free_later(std::move(known));
    return made;
}

VocabularySyncStatus status(const std::optional<std::string> &account_id,
                            const std::shared_ptr<const SyncState> &state,
                            const std::shared_ptr<const VocabularySnapshot> &snapshot) {
    VocabularySyncStatus out = status(account_id, *state, std::nullopt);
    out.pending = state->pending.size() + unstaged_count(state, snapshot);
    return out;
}

}  // namespace commands::vocabulary_sync
