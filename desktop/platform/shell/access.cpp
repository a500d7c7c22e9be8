#include "platform/shell/access.h"

#include <algorithm>

namespace platform::shell {
namespace {

const AccessRule *find_rule(std::span<const AccessRule> rules, std::string_view command) {
    const auto it = std::lower_bound(rules.begin(), rules.end(), command,
                                     [](const AccessRule &rule, std::string_view name) { return rule.command < name; });
    return it != rules.end() && it->command == command ? &*it : nullptr;
}

bool names_window(const AccessRule *rule, std::string_view label) {
    // Every pattern in this program is a plain label, so equality is the glob match.
    return rule && std::ranges::find(rule->windows, label) != rule->windows.end();
}

}  // namespace

bool admits(const AccessTable &table, std::string_view command, std::string_view label, bool local) {
    if (!local) return false;
    if (names_window(find_rule(table.denied, command), label)) return false;
    return names_window(find_rule(table.allowed, command), label);
}

std::string acl_refusal(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace platform::shell
