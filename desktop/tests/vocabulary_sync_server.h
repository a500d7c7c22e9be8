// A cloud dictionary sync service on 127.0.0.1 (HTTPS with the test
// certificate), standing in for the real one: one entity map per account,
// keyed by the bearer token; a revision per entity and one growing change
// cursor per account; a conflict when an operation's expectedRevision is not
// the entity's, or when it writes a rule whose word the account does not
// hold; a repeated opId answered with its stored result; pages of a chosen
// size; and scripted faults, one per request, in order.
#pragma once

#include "support/fake_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vocabulary_sync_test {

using OrderedJson = nlohmann::ordered_json;

struct ServerEntity {
    std::string kind;
    std::uint32_t revision = 0;
    bool deleted = false;
    OrderedJson data;
    std::string updated_at;
    std::uint64_t cursor = 0;

    OrderedJson wire(const std::string &id) const {
        return OrderedJson{{"entityId", id},         {"kind", kind},
                           {"revision", revision},   {"deleted", deleted},
                           {"data", data},           {"updatedAt", updated_at},
                           {"cursor", std::to_string(cursor)}};
    }
};

struct ServerAccount {
    std::map<std::string, ServerEntity> entities;
    std::uint64_t cursor = 0;
    std::map<std::string, OrderedJson> results;  // opId -> stored result
};

// What one request gets instead of the normal exchange.
struct Fault {
    std::optional<int> status;          // answered with this status, nothing applied
    std::optional<std::string> body;    // answered with this body, nothing applied
    bool lose_reply = false;            // applied, then the connection drops
    std::chrono::milliseconds delay{0};  // before the normal answer
    // Edits the normal answer (after applying).
    std::function<void(OrderedJson &)> edit;
};

class FakeSyncServer {
public:
    FakeSyncServer() : server_(true) {
        server_.on("POST", "/vocabulary/v2/sync", [this](const test_support::RecordedRequest &request) {
            return serve(request);
        });
    }

    std::string origin() const { return server_.base_url(); }
    test_support::FakeServer &http() { return server_; }

    void set_page_size(std::size_t size) {
        std::lock_guard lock(mutex_);
        page_size_ = size;
    }
    void push_fault(Fault fault) {
        std::lock_guard lock(mutex_);
        faults_.push_back(std::move(fault));
    }
    ServerAccount account(const std::string &token) {
        std::lock_guard lock(mutex_);
        return accounts_[token];
    }
    // Puts an entity as another device would have written it.
    void put(const std::string &token, const std::string &id, const std::string &kind, OrderedJson data,
             bool deleted = false) {
        std::lock_guard lock(mutex_);
        auto &account = accounts_[token];
        auto &entity = account.entities[id];
        entity.kind = kind;
        entity.revision += 1;
        entity.deleted = deleted;
        entity.data = deleted ? OrderedJson(nullptr) : std::move(data);
        entity.updated_at = "2026-01-02T03:04:05+00:00";
        entity.cursor = ++account.cursor;
    }
    std::size_t sync_requests() const { return server_.request_count(); }
    std::vector<nlohmann::json> bodies() const {
        std::vector<nlohmann::json> out;
        for (const auto &request : server_.requests()) out.push_back(nlohmann::json::parse(request.body));
        return out;
    }

private:
    // A live rule whose word the account does not hold (deleted by another
    // device): refused, as the service refuses a dangling reference.
    static bool orphan_rule(const ServerAccount &account, const nlohmann::json &operation) {
        if (operation.at("kind") != "rule" || operation.at("deleted").get<bool>()) return false;
        const auto &term = operation.at("data").value("termId", nlohmann::json());
        if (!term.is_string()) return false;
        const auto word = account.entities.find(term.get<std::string>());
        return word == account.entities.end() || word->second.deleted;
    }

    test_support::Reply serve(const test_support::RecordedRequest &request) {
        std::unique_lock lock(mutex_);
        Fault fault;
        if (!faults_.empty()) {
            fault = std::move(faults_.front());
            faults_.pop_front();
        }
        if (fault.status) return test_support::Reply::json(fault.body.value_or("{}"), *fault.status);
        if (fault.body) return test_support::Reply::json(*fault.body);
        const auto authorization = request.header("Authorization").value_or("");
        if (!authorization.starts_with("Bearer ")) return test_support::Reply::json("{}", 401);
        auto &account = accounts_[authorization.substr(7)];
        const auto body = nlohmann::json::parse(request.body);

        OrderedJson results = OrderedJson::array();
        for (const auto &operation : body.at("operations")) {
            const std::string op_id = operation.at("opId");
            if (auto stored = account.results.find(op_id); stored != account.results.end()) {
                results.push_back(stored->second);
                continue;
            }
            const std::string id = operation.at("entityId");
            const auto found = account.entities.find(id);
            const std::uint32_t current = found == account.entities.end() ? 0 : found->second.revision;
            OrderedJson result{{"opId", op_id}};
            if (operation.at("expectedRevision").get<std::uint32_t>() != current || orphan_rule(account, operation)) {
                result["status"] = "conflict";
                result["entity"] = found == account.entities.end() ? OrderedJson(nullptr) : found->second.wire(id);
            } else {
                auto &entity = account.entities[id];
                entity.kind = operation.at("kind");
                entity.revision = current + 1;
                entity.deleted = operation.at("deleted");
                entity.data = OrderedJson::parse(operation.at("data").dump());
                entity.updated_at = "2026-01-02T03:04:05+00:00";
                entity.cursor = ++account.cursor;
                result["status"] = "applied";
                result["entity"] = entity.wire(id);
            }
            account.results[op_id] = result;
            results.push_back(std::move(result));
        }

        const std::uint64_t after = std::stoull(body.at("cursor").get<std::string>());
        const std::size_t limit = std::min<std::size_t>(body.at("limit").get<std::size_t>(), page_size_);
        std::map<std::uint64_t, std::string> by_cursor;
        for (const auto &[id, entity] : account.entities)
            if (entity.cursor > after) by_cursor.emplace(entity.cursor, id);
        OrderedJson changes = OrderedJson::array();
        std::uint64_t cursor = after;
        for (const auto &[position, id] : by_cursor) {
            if (changes.size() == limit) break;
            changes.push_back(account.entities.at(id).wire(id));
            cursor = position;
        }
        const bool has_more = by_cursor.size() > changes.size();
        OrderedJson reply{{"success", true},
                          {"data",
                           {{"results", std::move(results)},
                            {"changes", std::move(changes)},
                            {"cursor", std::to_string(cursor)},
                            {"hasMore", has_more}}}};
        if (fault.edit) fault.edit(reply);
        lock.unlock();
        test_support::Reply out = test_support::Reply::json(reply.dump());
        out.delay = fault.delay;
        out.drop = fault.lose_reply;
        return out;
    }

    test_support::FakeServer server_;
    std::mutex mutex_;
    std::map<std::string, ServerAccount> accounts_;
    std::deque<Fault> faults_;
    std::size_t page_size_ = 200;
};

}  // namespace vocabulary_sync_test
