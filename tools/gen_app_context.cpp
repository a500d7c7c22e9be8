// gen_app_context APP.json PERMISSIONS.json OUT.cpp OUT_SETTINGS.h
//
// Turns the application configuration and the capability document into
// constant data of the program: identity, window definitions, the content
// security policy, plugin settings and the resolved per-window access
// table. The page's build reads the same capability document, so the two
// sides can never disagree about who may call what.
#include "cli/options.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "gen_app_context: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json read_json(const fs::path &path) {
    try {
        return json::parse(read_file(path));
    } catch (const json::exception &e) {
        fail(path.string() + ": " + e.what());
    }
}

// A C++ raw-free string literal.
std::string lit(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string regex_escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\/").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// The URLs the page may hand to the desktop's opener, anchored at both ends.
std::string open_pattern(const json &hosts) {
    const auto h = [&](const char *key) { return regex_escape(hosts.at(key).get<std::string>()); };
    return "^(?:https://(?:" + h("webSite") + "|" + h("webApp") + ")(?:/[^\\s\\\\]*)?" + "|https://" +
           h("bareDomain") + "/products/quillory(?:[?#][^\\s\\\\]*)?" + "|https://" + h("download") +
           "/quillory/latest/linux/Quillory\\.(?:deb|rpm)" + "|https://" + h("share") +
           "/intent/tweet(?:\\?[^\\s\\\\]*)?" + "|mailto:" + h("supportEmail") + ")$";
}

std::string content_security_policy(const json &hosts) {
    const auto h = [&](const char *key) { return hosts.at(key).get<std::string>(); };
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: https://" +
           h("assetProtocolOrigin") + " blob: data:; font-src 'self' https://" + h("fonts") +
           "; connect-src 'self' https://" + h("api") + " https://" + h("webSite") + " https://" + h("webApp") +
           " https://*." + h("errorIngest");
}

using Resolved = std::map<std::string, std::vector<std::string>>;  // command -> window labels

// Each capability adds, for every command its permissions allow or deny,
// one entry naming the capability's windows.
void resolve(const json &doc, const std::set<std::string> &labels, Resolved &allowed, Resolved &denied) {
    const json &own = doc.at("permissions");
    const json &shell = doc.at("shellPermissions");
    for (const json &cap : doc.at("capabilities")) {
        const auto windows = cap.at("windows").get<std::vector<std::string>>();
        for (const auto &w : windows)
            if (!labels.contains(w)) fail("capability names unknown window " + w);
        for (const auto &id_json : cap.at("permissions")) {
            const auto id = id_json.get<std::string>();
            json permission;
            if (own.contains(id)) {
                permission = own.at(id);
            } else if (shell.contains(id)) {
                permission = shell.at(id);
            } else if (id.starts_with("allow-") || id.starts_with("deny-")) {
                // The one-command permissions every registered command has.
                const bool allow = id.starts_with("allow-");
                std::string command = id.substr(allow ? 6 : 5);
                for (char &c : command)
                    if (c == '-') c = '_';
                permission = json{{allow ? "allow" : "deny", json::array({command})}};
            } else {
                fail("unknown permission " + id);
            }
            for (const auto &[key, target] : {std::pair{"allow", &allowed}, std::pair{"deny", &denied}})
                if (permission.contains(key))
                    for (const auto &command : permission.at(key))
                        for (const auto &w : windows) (*target)[command.get<std::string>()].push_back(w);
        }
    }
}

void write_rules(std::ostringstream &out, const char *name, const Resolved &rules) {
    size_t i = 0;
    for (const auto &[command, windows] : rules) {
        out << "const std::string_view k" << name << "Windows" << i++ << "[] = {";
        for (const auto &w : windows) out << lit(w) << ", ";
        out << "};\n";
    }
    out << "const AccessRule k" << name << "[] = {\n";
    i = 0;
    for (const auto &[command, windows] : rules)
        out << "    {" << lit(command) << ", k" << name << "Windows" << i++ << "},\n";
    if (rules.empty()) out << "    {\"\", {}},\n";
    out << "};\n\n";
}

void write_if_changed(const fs::path &path, const std::string &text) {
    std::error_code ec;
    if (fs::exists(path, ec) && read_file(path) == text) return;
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char **argv) {
    std::string app_file, permissions_file, out_file, settings_file;
    tools::cli::Options options("gen_app_context",
                                "Writes the program's generated application context and the settings header from the "
                                "shell's\nconfiguration and the command permissions.");
    options.argument("APP.json", "the shell's configuration", app_file, true)
            .argument("PERMISSIONS.json", "the command permissions", permissions_file, true)
            .argument("OUT.cpp", "the context's source to write", out_file, true)
            .argument("OUT_SETTINGS.h", "the settings header to write", settings_file, true);
    if (const auto end = options.parse(argc, argv)) return *end;
    const json app = read_json(app_file);
    const json permissions = read_json(permissions_file);
    const json &hosts = app.at("hosts");

    std::set<std::string> labels;
    for (const auto &w : app.at("windows")) labels.insert(w.at("label").get<std::string>());
    Resolved allowed, denied;
    resolve(permissions, labels, allowed, denied);

    const std::string pattern = open_pattern(hosts);
    json plugins = {
        {"deep-link", {{"desktop", {{"schemes", app.at("deepLinkSchemes")}}}}},
        {"shell", {{"open", pattern}}},
        {"updater",
         {{"endpoints", json::array({"https://" + hosts.at("download").get<std::string>() +
                                     app.at("updater").at("manifestPath").get<std::string>()})},
          {"pubkey", app.at("updater").at("pubkey")},
          {"windows", {{"installMode", app.at("updater").at("installMode")}}}}},
    };

    std::ostringstream out;
    out << "// Generated by tools/gen_app_context. Do not edit.\n"
           "#include \"platform/shell/context.h\"\n\n"
           "namespace platform::shell {\nnamespace {\n\n";
    write_rules(out, "Allowed", allowed);
    write_rules(out, "Denied", denied);
    out << "}  // namespace\n\nAppContext generate_context() {\n    AppContext context;\n";
    const auto s = [&](const json &j, const char *key) { return lit(j.at(key).get<std::string>()); };
    out << "    context.product_name = " << s(app, "productName") << ";\n";
    out << "    context.version = " << s(app, "version") << ";\n";
    out << "    context.identifier = " << s(app, "identifier") << ";\n";
    const json &pkg = app.at("package");
    out << "    context.package = {" << s(pkg, "name") << ", " << s(app, "version") << ", " << s(pkg, "authors")
        << ", " << s(pkg, "description") << ", " << s(pkg, "executableName") << "};\n";
    for (const auto &w : app.at("windows")) {
        const auto b = [&](const char *key) { return w.at(key).get<bool>() ? "true" : "false"; };
        const auto opt = [&](const char *key) {
            return w.contains(key) ? std::to_string(w.at(key).get<int>()) : std::string("std::nullopt");
        };
        out << "    context.windows.push_back({" << s(w, "label") << ", " << s(w, "url") << ", " << s(w, "title")
            << ", " << w.at("width").get<int>() << ", " << w.at("height").get<int>() << ", " << opt("minWidth")
            << ", " << opt("minHeight") << ", " << b("resizable") << ", " << b("decorations") << ", "
            << b("transparent") << ", " << b("visible") << ", " << b("alwaysOnTop") << ", " << b("skipTaskbar")
            << ", " << b("shadow") << ", " << b("focus") << ", " << b("create") << "});\n";
    }
    out << "    context.content_security_policy = " << lit(content_security_policy(hosts)) << ";\n";
    out << "    context.asset_scheme = " << s(app, "assetScheme") << ";\n";
    out << "    context.plugins = nlohmann::json::parse(" << lit(plugins.dump()) << ");\n";
    out << "    context.access.allowed = std::span<const AccessRule>(kAllowed, " << allowed.size()
        << ");\n    context.access.denied = std::span<const AccessRule>(kDenied, " << denied.size() << ");\n";
    out << "    context.assets = embedded_assets();\n    return context;\n}\n\n}  // namespace platform::shell\n";
    write_if_changed(out_file, out.str());

    std::ostringstream settings;
    settings << "// Generated by tools/gen_app_context. Do not edit.\n#pragma once\n\n"
                "// Build-time settings of the program's own endpoints and addresses.\n"
                "namespace build_settings {\n\n";
    settings << "inline constexpr const char *ASSET_SCHEME = " << s(app, "assetScheme") << ";\n";
    settings << "inline constexpr const char *SUPPORT_EMAIL = " << s(hosts, "supportEmail") << ";\n";
    settings << "inline constexpr const char *SHELL_OPEN_PATTERN = " << lit(pattern) << ";\n";
    settings << "inline constexpr const char *PRODUCT_VERSION = " << s(app, "version") << ";\n";
    settings << "inline constexpr const char *ANALYTICS_BASE_URL = "
             << lit("https://" + app.at("analytics").at("host").get<std::string>()) << ";\n";
    settings << "inline constexpr const char *ANALYTICS_PROJECT_KEY = " << s(app.at("analytics"), "projectKey")
             << ";\n";
    settings << "\n}  // namespace build_settings\n";
    write_if_changed(settings_file, settings.str());
    return 0;
}
