// Start-up values from the environment, the recovery configuration, link
// redaction, recording links, the relaunch command and the logger fallback.
#include "commands/app.h"
#include "main/run.h"
#include "startup/configuration.h"
#include "startup/linux_runtime.h"
#include "startup/recording_links.h"
#include "support/scratch.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace cfg = startup::configuration;
namespace fs = std::filesystem;

// Sets (or unsets, with none) environment variables for one scope.
class EnvScope {
public:
    // Entries are applied in list order. A value of nullopt removes the variable, while an empty
    // string sets it to empty; the code under test treats these two differently. List each name
    // once, because the restore also runs in list order.
    EnvScope(std::initializer_list<std::pair<const char *, std::optional<std::string>>> values) {
        for (const auto &[name, value] : values) {
            // The old value is copied into a string before setenv runs, since the pointer getenv
            // returns may not survive a change to that variable.
            const char *old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }
    // The environment belongs to the whole process, so without this a value would leak into the
    // next table row or test. It also runs when a failed ASSERT leaves the test early.
    ~EnvScope() {
        for (const auto &[name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }

private:
    // The name and its former value; nullopt means the variable did not exist, so it is removed
    // again rather than set to empty.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Folds success and refusal into one string, so that a table row needs only one expected text and
// the prefix tells the two apart.
std::string outcome(const std::expected<std::string, cfg::Refusal> &result) {
    return result ? "ok " + *result : "refused " + result.error().message;
}

// VITE_AUTH_PROTOCOL counts only when QUILLORY_AUTH_PROTOCOL is unset or not UTF-8. An empty first
// variable is still set, so {"", "quillory"} is refused although the second value is acceptable,
// and {"quillory", "other"} passes without the second being judged.
TEST(StartupConfiguration, AuthProtocolAcceptsOnlyTheProductionScheme) {
    struct Case {
        std::optional<std::string> quillory, vite;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, "ok quillory"},
        {std::nullopt, "quillory-dev", "refused Refusing non-production auth protocol in release build"},
        {"Quillory", std::nullopt, "refused Invalid Quillory auth protocol"},
        {"", "quillory", "refused Invalid Quillory auth protocol"},
        {"quillory", "other", "ok quillory"},
        {"quill ory", std::nullopt, "refused Invalid Quillory auth protocol"},
        // Not UTF-8: counts as unset.
        {"\xff\xfe", std::nullopt, "ok quillory"},
        {"\xff", "quillory-dev", "refused Refusing non-production auth protocol in release build"},
    };
    for (const auto &c : cases) {
        // Both variables are set or removed for each row, so values from the shell that runs the
        // tests cannot change an outcome.
        EnvScope env{{"QUILLORY_AUTH_PROTOCOL", c.quillory}, {"VITE_AUTH_PROTOCOL", c.vite}};
        EXPECT_EQ(outcome(cfg::check_auth_protocol()), c.expected) << c.quillory.value_or("<unset>");
    }
}

// Surrounding white space and trailing slashes are cut, including U+2003, the three bytes E2 80
// 83, while a path such as /v1 stays. Port 443 is accepted and kept in the text, but 8443 makes
// another origin. The substr(5) row swaps the five letters of "https" for "http", leaving the same
// host over the wrong scheme. Unlike an unset variable, an empty one is refused.
TEST(StartupConfiguration, BaseUrlsAreCheckedAgainstTheProductionOrigin) {
    const std::string api(cfg::PRODUCTION_API_ORIGIN);
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {std::nullopt, "ok " + api},
        {"  " + api + "//  ", "ok " + api},
        {"\xE2\x80\x83" + api + "/", "ok " + api},
        {api + "/v1/", "ok " + api + "/v1"},
        {api + ":443", "ok " + api + ":443"},
        {api + ":8443", "refused VITE_API_URL is not an allowed production origin"},
        {"http" + api.substr(5), "refused VITE_API_URL is not an allowed production origin"},
        {"", "refused VITE_API_URL must be an absolute URL"},
        {"/relative", "refused VITE_API_URL must be an absolute URL"},
        {"https://evil.example", "refused VITE_API_URL is not an allowed production origin"},
    };
    for (const auto &c : cases) {
        EnvScope env{{"VITE_API_URL", c.value}};
        EXPECT_EQ(outcome(cfg::check_configured_url("VITE_API_URL", cfg::PRODUCTION_API_ORIGIN, cfg::ALLOWED_API_ORIGINS)),
                  c.expected)
            << c.value.value_or("<unset>");
    }
}

// An empty value selects the built-in DSN. Any other value is returned unchanged, so the leading
// space in the second case is still there.
TEST(StartupConfiguration, SentryDsnFallsBackOnEmptyValues) {
    {
        EnvScope env{{"SENTRY_DSN", ""}};
        EXPECT_EQ(cfg::resolve_sentry_dsn(), cfg::BUILTIN_SENTRY_DSN);
    }
    {
        EnvScope env{{"SENTRY_DSN", " http://k@127.0.0.1:9/1"}};
        EXPECT_EQ(cfg::resolve_sentry_dsn(), " http://k@127.0.0.1:9/1");
    }
}

// The mount path also contains usr/bin, yet must give "appimage", so the system directories count
// only at the start of the path. The directory /usr/bin itself, with no program name after it, is
// "unknown".
TEST(StartupConfiguration, InstallerKindFromTheExecutablePath) {
    EXPECT_EQ(cfg::installer_for_path(std::nullopt), "unknown");
    EXPECT_EQ(cfg::installer_for_path("/tmp/.mount_abc/usr/bin/quillory"), "appimage");
    EXPECT_EQ(cfg::installer_for_path("/home/u/Quillory.AppImage"), "appimage");
    EXPECT_EQ(cfg::installer_for_path("/usr/bin/quillory"), "deb-or-rpm");
    EXPECT_EQ(cfg::installer_for_path("/usr/local/bin/quillory"), "deb-or-rpm");
    EXPECT_EQ(cfg::installer_for_path("/home/u/bin/quillory"), "unknown");
    EXPECT_EQ(cfg::installer_for_path("/usr/bin"), "unknown");
}

TEST(StartupConfiguration, RecoveryConfigurationTurnsAnalyticsOff) {
    // The error branch stands for a configuration that could not be loaded. The whole object is
    // compared, so a recovered configuration may differ from the defaults in nothing but
    // analytics.
    auto recovered = cfg::recover_startup_config(std::unexpected(std::string("broken (original preserved)")));
    auto expected = storage::config::Config::defaults();
    expected.analytics.enabled = false;
    EXPECT_EQ(recovered, expected);
    auto kept = storage::config::Config::defaults();
    kept.ui.lock_position = true;
    EXPECT_EQ(cfg::recover_startup_config(kept), kept);
}

TEST(StartupConfiguration, RedactionCutsAtTheFirstQueryOrFragment) {
    EXPECT_EQ(cfg::redact_url_for_log("quillory://auth/callback?code=secret&state=x"), "quillory://auth/callback?<redacted>");
    // A code in the fragment is hidden too.
    EXPECT_EQ(cfg::redact_url_for_log("quillory://auth/callback#code=secret"), "quillory://auth/callback?<redacted>");
    // The cut falls at whichever mark comes first, here the '#', so both b and c disappear. The
    // replacement starts with '?' even when a fragment was cut.
    EXPECT_EQ(cfg::redact_url_for_log("quillory://a#b?c"), "quillory://a?<redacted>");
    EXPECT_EQ(cfg::redact_url_for_log("quillory://open/settings"), "quillory://open/settings");
}

TEST(RecordingLinks, OnlyTheExactRecordingLinksQualify) {
    // The slash after toggle-recording is only an empty path and is accepted; the same slash after
    // recording/toggle is refused below.
    for (const char *link : {"quillory://toggle-recording", "quillory://toggle-recording/", "quillory://recording/toggle"})
        EXPECT_TRUE(startup::recording_links::is_recording_link("quillory", link)) << link;
    // Each link breaks one part of the match: query, path, user, port, fragment, scheme, the
    // missing "//", or no URL at all.
    for (const char *link :
         {"quillory://toggle-recording?x=1", "quillory://recording/toggle/", "quillory://toggle-recording/now",
          "quillory://user@toggle-recording", "quillory://toggle-recording:9", "quillory://toggle-recording#f",
          "other://toggle-recording", "quillory:toggle-recording", "quillory://recording", "not a url"})
        EXPECT_FALSE(startup::recording_links::is_recording_link("quillory", link)) << link;
}

TEST(Relaunch, AppImageRunNeedsBothVariablesAnExistingFileAndTheExecutableInsideTheMount) {
    test_support::ScratchDir scratch;
    const fs::path image = scratch.path() / "Quillory.AppImage";
    // The temporary stream closes at the end of this statement, so the file exists before detect
    // looks for it.
    std::ofstream(image) << "x";
    using commands::app::linux_relaunch::AppImageRun;
    EXPECT_TRUE(AppImageRun::detect(image.string(), "/tmp/.mount_ab", "/tmp/.mount_ab/usr/bin/x"));
    // "/tmp/.mount_ab" is a prefix of this path as text but not as a directory: the comparison has
    // to respect whole path components.
    EXPECT_FALSE(AppImageRun::detect(image.string(), "/tmp/.mount_ab", "/tmp/.mount_abc/x"));
    EXPECT_FALSE(AppImageRun::detect(image.string(), "", "/tmp/.mount_ab/usr/bin/x"));
    EXPECT_FALSE(AppImageRun::detect(image.string(), "tmp/.mount_ab", "/tmp/.mount_ab/usr/bin/x"));
    EXPECT_FALSE(AppImageRun::detect(std::nullopt, "/tmp/.mount_ab", "/tmp/.mount_ab/usr/bin/x"));
    EXPECT_FALSE(AppImageRun::detect((scratch.path() / "gone").string(), "/tmp/.mount_ab", "/tmp/.mount_ab/usr/bin/x"));
}

TEST(Relaunch, CommandPassesArgumentsOnAndIsolationCleansTheMount) {
    using namespace commands::app::linux_relaunch;
    auto command = build("/usr/bin/quillory", {"quillory", "--autostart", "quillory://x"}, 42);
    EXPECT_EQ(command.program, "/bin/sh");
    // With sh -c, the first argument after the script becomes $0 and the rest become $1 onwards.
    // The executable's path therefore takes the place of the old argv[0], and the user's arguments
    // follow it unchanged.
    EXPECT_EQ(command.args, (std::vector<std::string>{"-c", SCRIPT, "/usr/bin/quillory", "--autostart", "quillory://x"}));
    // A fixed list replaces the built environment, so the exact comparison below does not depend
    // on the machine.
    command.env = {{"PATH", "/tmp/.mount_ab/usr/bin:/usr/bin"},
                   {"APPDIR", "/tmp/.mount_ab"},
                   {"LD_LIBRARY_PATH", "/tmp/.mount_ab/usr/lib"},
                   {"HOME", "/root"},
                   {"EMPTYISH", ":/tmp/.mount_ab/x:"},
                   {"QUILLORY_PARENT_PID", "42"}};
    EnvScope env{{"OWD", "/tmp/.mount_ab/usr"}};
    isolate(command, AppImageRun{"/home/u/Q.AppImage", "/tmp/.mount_ab"});
    // Path lists lose their entries under the mount: PATH keeps only /usr/bin. A variable with
    // nothing useful left is removed whole, as EMPTYISH shows, where only the empty entries around
    // the colons would remain. The order of the survivors is kept.
    EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{
                               {"PATH", "/usr/bin"}, {"HOME", "/root"}, {"QUILLORY_PARENT_PID", "42"}}));
    // OWD points into the mount here, so it must not become the new working directory.
    EXPECT_EQ(command.cwd, "/");
    auto untouched = build("/x", {"x"}, 1);
    const auto before = untouched.env;
    // Without an AppImage run there is no mount to clean away, so the environment and working
    // directory must stay as build left them.
    isolate(untouched, std::nullopt);
    EXPECT_EQ(untouched.env, before);
    EXPECT_TRUE(untouched.cwd.empty());
}

TEST(Relaunch, SpawnReportsAProgramThatCannotStart) {
    commands::app::linux_relaunch::Command command{"/nonexistent/sh", {}, {}, ""};
    // The failed start has to come back to the caller as the result of spawn.
    EXPECT_FALSE(commands::app::linux_relaunch::spawn(command));
}

TEST(LinuxRuntime, AppImageDisplaySettingsOnlyWhereUnset) {
    {
        // The function writes straight into the process environment, so the variables it may set
        // are listed here as well, and the scope undoes its work. An empty APPDIR does not count
        // as an AppImage run.
        EnvScope env{{"APPIMAGE", std::nullopt}, {"APPDIR", ""}, {"GDK_BACKEND", std::nullopt},
                     {"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt}, {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt}};
        startup::linux_runtime::configure_appimage_display();
        EXPECT_EQ(std::getenv("GDK_BACKEND"), nullptr);
        EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
    }
    {
        // APPIMAGE is enough to switch the settings on. Only the compositing variable is unset, so
        // only it receives "1"; the empty renderer value is a choice and stays.
        EnvScope env{{"APPIMAGE", "/x.AppImage"}, {"GDK_BACKEND", "wayland"},
                     {"WEBKIT_DISABLE_DMABUF_RENDERER", ""}, {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt}};
        startup::linux_runtime::configure_appimage_display();
        EXPECT_STREQ(std::getenv("GDK_BACKEND"), "wayland");
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "");
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
    }
}

// The painting and crash-handling choices are the program's defaults: a
// value the user set, even an empty one, stays.
TEST(LinuxRuntime, PaintingAndCrashHandlingChoicesOnlyWhereUnset) {
    struct Choice {
        const char *variable;
        // Returns true when it set the default and false when it found a value already there.
        bool (*configure)();
        const char *default_value;
    };
    for (const Choice &choice :
         {Choice{startup::linux_runtime::CPU_PAINTING_VARIABLE, startup::linux_runtime::configure_webview_painting, "1"},
          Choice{startup::linux_runtime::RASTERIZER_THREADS_VARIABLE,
                 startup::linux_runtime::configure_software_rasterizer, "0"},
          Choice{startup::linux_runtime::GGML_BACKTRACE_VARIABLE,
                 startup::linux_runtime::configure_ggml_crash_handling, "1"}})
        for (const std::optional<std::string> &given : {std::optional<std::string>(), std::optional<std::string>("0"),
                                                         std::optional<std::string>("4"), std::optional<std::string>("")}) {
            SCOPED_TRACE(choice.variable);
            EnvScope env{{choice.variable, given}};
            // The return value matters where the given value equals the default: for the
            // rasterizer, unset and "0" both end as "0", and only this check tells them apart.
            EXPECT_EQ(choice.configure(), !given.has_value());
            EXPECT_STREQ(std::getenv(choice.variable), given.value_or(choice.default_value).c_str());
        }
}

// A browser the program opens for the user starts without the variable the
// program set for its own pages; the program itself keeps it.
TEST(LinuxRuntime, OpenedApplicationsStartWithoutTheProgramsOwnPaintingChoice) {
    EnvScope env{{"QUILLORY_TEST_ENGINE_ONLY", "1"}};
    platform::shell::keep_from_opened_applications("QUILLORY_TEST_ENGINE_ONLY");
    GAppLaunchContext *launch = platform::shell::opened_application_context();
    // The caller owns both this string array and the launch context, hence the two releases at the
    // end.
    gchar **environment = g_app_launch_context_get_environment(launch);
    EXPECT_EQ(g_environ_getenv(environment, "QUILLORY_TEST_ENGINE_ONLY"), nullptr);
    EXPECT_STREQ(g_environ_getenv(environment, "PATH"), std::getenv("PATH"));
    EXPECT_STREQ(std::getenv("QUILLORY_TEST_ENGINE_ONLY"), "1");
    g_strfreev(environment);
    g_object_unref(launch);
}

TEST(LinuxRuntime, StackSizeVariableIsKeptWhenPresent) {
    {
        EnvScope env{{startup::linux_runtime::MIN_STACK_VARIABLE, ""}};
        startup::linux_runtime::configure_default_thread_stack();
        EXPECT_STREQ(std::getenv(startup::linux_runtime::MIN_STACK_VARIABLE), "");
    }
    EnvScope env{{startup::linux_runtime::MIN_STACK_VARIABLE, std::nullopt}};
    startup::linux_runtime::configure_default_thread_stack();
    // 4194304 is 4 × 1024 × 1024.
    EXPECT_STREQ(std::getenv(startup::linux_runtime::MIN_STACK_VARIABLE), "4194304");
}

TEST(Logger, ASecondInstallPrintsTheFallbackLine) {
    // Another test in this process may have installed a logger already, so this call's output is
    // not captured. After it, the second call is certain to find one.
    app_main::install_logger();
    testing::internal::CaptureStderr();
    app_main::install_logger();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quillory] logger init failed (a process-wide logger is already installed); continuing with stderr "
              "only\n");
}

}  // namespace
