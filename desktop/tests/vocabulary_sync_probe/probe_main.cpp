// One device of a dictionary sync test: a process of its own over its own
// data folder ($XDG_DATA_HOME), signed in to one account through the account
// service's test seams, that runs the sync commands and dictionary edits
// given as steps and prints one JSON line per step.
//
//   vocabulary_sync_probe CA ORIGIN USER TOKEN STEP...
//
// Steps: "enable" (copying the local library), "sync", "term:SPELLING"
// (a new term), "edit:ID:SPELLING", "delete:ID", "resolve:ID:CHOICE:REVISION"
// (REVISION "none" when the cloud version is absent), "dump" (terms and
// status).
#include "auth/service.h"
#include "auth/testing.h"
#include "commands/vocabulary_sync.h"
#include "main/managed_state.h"
#include "platform/http/client.h"
#include "platform/shell/invocation.h"
#include "vocabulary/mod.h"
#include "support/strict_runtime.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

using platform::shell::Json;
using quillory_contracts::VocabularyMutation;
using quillory_contracts::VocabularyMutationRequest;

// Cuts the text at every colon and keeps empty parts: "edit:42:colour" gives three parts, "term:"
// gives "term" and an empty one. There is always at least one part, which lets main read parts[0]
// unchecked. No escape exists, so a spelling that contains a colon yields too many parts and the
// step is not recognised.
std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        out.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return out;
        start = colon + 1;
    }
}

// Brings a command result into the same ok/value or ok/error shape that edit returns, so the
// output lines read alike.
Json outcome(const platform::shell::CommandResult &result) {
    if (result) return Json{{"ok", true}, {"value", *result}};
    return Json{{"ok", false}, {"error", result.error()}};
}

// Applies one mutation to the account's local library without going through a sync command. The
// expected revision comes from a snapshot taken just before, so steps need not carry one. On
// success the value is the revision after the edit; a failure to open, read or mutate returns its
// error instead.
Json edit(const std::string &account, VocabularyMutation::Variant mutation) {
    auto repository = vocabulary::v2_repository_for_account(account);
    if (!repository) return Json{{"ok", false}, {"error", repository.error()}};
    auto snapshot = (*repository)->snapshot();
    if (!snapshot) return Json{{"ok", false}, {"error", snapshot.error()}};
    VocabularyMutationRequest request;
    request.operation_id = vocabulary::v2::uuid();
    request.expected_revision = snapshot->revision;
    request.mutation.value = std::move(mutation);
    auto applied = (*repository)->mutate(std::move(request));
    if (!applied) return Json{{"ok", false}, {"error", applied.error()}};
    return Json{{"ok", true}, {"value", applied->revision}};
}

}  // namespace

// Runs the steps in the order given, all over the same signed-in state. A step that reports an
// error does not stop the later ones, and the exit code is still 0, so the caller has to check
// "ok" on each line. Exit code 2 means too few arguments; four arguments without a step print
// nothing.
int main(int argc, char **argv) {
    if (argc < 5) {
        std::cerr << "usage: vocabulary_sync_probe CA ORIGIN USER TOKEN STEP...\n";
        return 2;
    }
    const std::string user = argv[3];
    // Set before the service is built and before any command runs, so that their requests already
    // find the test CA.
    platform::http::testing::set_extra_ca(std::filesystem::path(argv[1]));
    platform::shell::StateStore states;
    auto service = std::make_shared<auth::SharedAuthService>(argv[2], argv[2]);
    auth::testing::sign_in(service->service(), user);
    auth::testing::set_access_token(service->service(), std::string(argv[4]));
    states.manage(service);
    states.manage(std::make_shared<app_main::ApiBaseUrl>(app_main::ApiBaseUrl{argv[2]}));

    // Calls a command handler directly with a hand-built invocation. The invocation points at the
    // local states, which therefore has to outlive the call. Any name other than the three listed
    // runs the status command, and the dump step relies on this with "status".
    const auto call = [&](const std::string &name, Json args) {
        platform::shell::Invocation invocation;
        invocation.command = name;
        invocation.body = std::move(args);
        invocation.window_label = "dashboard";
        invocation.states = &states;
        if (name == "vocabulary_sync_enable") return commands::vocabulary_sync::vocabulary_sync_enable(invocation);
        if (name == "vocabulary_sync_now") return commands::vocabulary_sync::vocabulary_sync_now(invocation);
        if (name == "vocabulary_sync_resolve") return commands::vocabulary_sync::vocabulary_sync_resolve(invocation);
        return commands::vocabulary_sync::vocabulary_sync_status(invocation);
    };

    for (int i = 5; i < argc; ++i) {
        const std::string step = argv[i];
        const auto parts = split(step);
        Json line;
        if (parts[0] == "enable") {
            line = outcome(call("vocabulary_sync_enable", {{"expectedAccountId", user}, {"copyLocal", true}}));
        } else if (parts[0] == "sync") {
            line = outcome(call("vocabulary_sync_now", {{"expectedAccountId", user}}));
        } else if (parts[0] == "term" && parts.size() == 2) {
            quillory_contracts::VocabularyTerm term;
            term.preferred_spelling = parts[1];
            // No id is set here, unlike in the edit step, which sends an existing term back with
            // its id.
            term.enabled = true;
            line = edit(user, VocabularyMutation::UpsertTerm{term});
        } else if (parts[0] == "edit" && parts.size() == 3) {
            auto snapshot = vocabulary::v2_repository_for_account(user).value()->snapshot().value();
            // Each term is a copy, so the edit sends back the stored term with its other fields
            // unchanged and only the spelling replaced. edit takes a snapshot of its own for the
            // revision.
            for (auto term : snapshot.terms) {
                if (term.id != parts[1]) continue;
                term.preferred_spelling = parts[2];
                line = edit(user, VocabularyMutation::UpsertTerm{term});
            }
            // The line is still null only when no term had the id, since edit returns an object
            // even on failure.
            if (line.is_null()) line = Json{{"ok", false}, {"error", "no such term"}};
        } else if (parts[0] == "delete" && parts.size() == 2) {
            line = edit(user, VocabularyMutation::Delete{{parts[1]}});
        } else if (parts[0] == "resolve" && parts.size() == 4) {
            Json args{{"expectedAccountId", user}, {"entityId", parts[1]}, {"choice", parts[2]}};
            // With "none" the key is left out altogether instead of being sent as null or 0; with
            // "3" the number 3 is sent. Other text must start with a number, because std::stoul
            // throws otherwise.
            if (parts[3] != "none") args["expectedRemoteRevision"] = std::stoul(parts[3]);
            line = outcome(call("vocabulary_sync_resolve", std::move(args)));
        } else if (parts[0] == "dump") {
            // Starts as an object so that an empty library prints {} and not null.
            Json terms = Json::object();
            const auto snapshot = vocabulary::v2_repository_for_account(user).value()->snapshot().value();
            for (const auto &term : snapshot.terms) terms[term.id] = term.preferred_spelling;
            // The status keeps its own "ok" inside the value, so the outer true says nothing about
            // whether the status command succeeded.
            line = Json{{"ok", true}, {"value", {{"terms", terms}, {"status", outcome(call("status", Json::object()))}}}};
        } else {
            // Also reached by a known step with the wrong number of parts, such as "delete"
            // without an id; enable, sync and dump ignore extra parts.
            line = Json{{"ok", false}, {"error", "unknown step"}};
        }
        line["step"] = step;
        // dump() without an indent stays on one line, and std::endl flushes it, so a parent
        // reading through a pipe sees each result as soon as its step ends.
        std::cout << line.dump() << std::endl;
    }
    return 0;
}
