// Muting the default output through a real `pactl` against a private
// PulseAudio, the recovery marker on disk, crash recovery, and the
// time-limited runner. A fake `pactl` on PATH stands in only where the real
// one cannot misbehave on demand (hangs, odd output, exit codes).
#include "audio/pulse_fixture.h"
#include "audio/system_mute.h"
#include "support/env_guard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

namespace {

using namespace audio::system_mute;
using namespace audio::testing;
using namespace std::chrono_literals;

// A missing file reads as an empty string, so tests that care about existence check it separately.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs the real commands against a private server, with the recovery marker inside the scratch
// folder.
class AudioSystemMuteTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = scratch_folder("mute");
        pulse = std::make_unique<PrivatePulse>(scratch);
        ASSERT_TRUE(pulse->ready()) << "private PulseAudio did not start";
        marker = *marker_path();
        // Stops the test unless the marker lies in the scratch folder, so that no test writes into
        // the user's own configuration.
        ASSERT_EQ(marker, scratch / "config" / "quillory" / "audio_mute_state.json");
    }
    void TearDown() override { pulse.reset(); }

    // Asks the server directly and not through the controller under test, so a misreading there
    // cannot hide itself.
    std::string sink_mute() { return pulse->pactl(std::string("get-sink-mute ") + PrivatePulse::SINK); }

    std::filesystem::path scratch;
    std::filesystem::path marker;
    std::unique_ptr<PrivatePulse> pulse;
};

// Follows one full round: mute, mute again, restore, and restore with nothing left to undo.
TEST_F(AudioSystemMuteTest, MuteWritesTheMarkerFirstAndRestoreUndoesBoth) {
    ASSERT_EQ(sink_mute(), "Mute: no");
    ASSERT_TRUE(mute_and_snapshot().has_value());
    EXPECT_EQ(sink_mute(), "Mute: yes");
    EXPECT_TRUE(mute_marker_present());
    const std::string written = read_file(marker);
    // The marker must hold the sink by name, the state before muting and a UTC time, with the
    // fraction of a second optional.
    EXPECT_TRUE(std::regex_match(written, std::regex(R"(\{"version":2,"endpoint":"quillory_null","prior_muted":false,)"
                                                     R"("applied_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00"\})")))
        << written;

    // A second mute while the marker stands keeps the first record.
    ASSERT_TRUE(mute_and_snapshot().has_value());
    // By now the sink is muted by the program itself. A fresh snapshot would record prior_muted as
    // true, and the restore below would then leave the output silent.
    EXPECT_EQ(read_file(marker), written);

    ASSERT_TRUE(restore_from_marker().has_value());
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(restore_from_marker().has_value());  // nothing to do
}

TEST_F(AudioSystemMuteTest, AnOutputMutedBeforeTheTakeStaysMuted) {
    pulse->pactl(std::string("set-sink-mute ") + PrivatePulse::SINK + " 1");
    ASSERT_TRUE(mute_and_snapshot().has_value());
    // The earlier state is what restore puts back, so true here means that the sink must still be
    // muted at the end.
    EXPECT_NE(read_file(marker).find(R"("prior_muted":true)"), std::string::npos);
    ASSERT_TRUE(restore_from_marker().has_value());
    EXPECT_EQ(sink_mute(), "Mute: yes");
}

TEST_F(AudioSystemMuteTest, AMuteLeftByACrashIsRestoredAtTheNextStart) {
    // The child inherits the environment, so it mutes the same private sink and writes the same
    // marker as the parent will look at.
    const pid_t child = ::fork();
    // The child must never return into gtest. SIGKILL cannot be caught and runs no destructors or
    // exit handlers, so nothing gets a chance to restore; SIGTERM instead tells the parent that
    // muting had failed.
    if (child == 0) {
        // The crashed run: muted, then killed before any restore.
        const bool muted = mute_and_snapshot().has_value();
        ::kill(::getpid(), muted ? SIGKILL : SIGTERM);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Anything but SIGKILL means the setup failed, and the recovery below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the crashed run did not mute";
    EXPECT_EQ(sink_mute(), "Mute: yes");
    ASSERT_TRUE(mute_marker_present());

    recover_from_crash_if_any();
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_FALSE(mute_marker_present());
}

TEST_F(AudioSystemMuteTest, AMarkerForAVanishedSinkIsKeptForTheNextAttempt) {
    // Nothing was muted in this test, so the folder may not exist yet, and opening the stream
    // would fail silently.
    std::filesystem::create_directories(marker.parent_path());
    const std::string text = R"({"version":2,"endpoint":"gone_sink","prior_muted":false,"applied_at":"2026-01-01T00:00:00+00:00"})";
    std::ofstream(marker) << text;
    const auto restored = restore_from_marker();
    ASSERT_FALSE(restored.has_value());
    // The failure comes from pactl itself, which does not know the sink; the marker must then stay
    // unchanged, since it is the only record of what to undo.
    EXPECT_EQ(restored.error(), "pactl set-sink-mute exited exit status: 1");
    EXPECT_EQ(read_file(marker), text);
}

// pactl answers in the user's language unless told otherwise: a muted
// output is "ano" in Czech and "áno" in Slovak (both contain "no"), an
// unmuted one "ne"; German says "ja" and "nein". Each must be read right.
TEST_F(AudioSystemMuteTest, PactlIsReadRightWhateverTheUsersLanguage) {
    // LC_ALL takes precedence over LANG, so a value from the surrounding environment could change
    // the language pactl uses.
    const test_support::EnvGuard no_override("LC_ALL", std::nullopt);
    const test_support::EnvGuard lang("LANG", "C.UTF-8");
    const std::string sink = PrivatePulse::SINK;
    for (const char *language : {"cs", "sk", "de"}) {
        SCOPED_TRACE(language);
        // Scoped to one pass of the loop, so each language starts from the same environment.
        const test_support::EnvGuard chosen("LANGUAGE", language);
        LinuxAudioController controller;
        pulse->pactl("set-sink-mute " + sink + " 1");
        // Comparing the result with a bool is true only if a value is present and equal, so an
        // error fails here as well.
        EXPECT_EQ(controller.get_mute(sink), true);
        pulse->pactl("set-sink-mute " + sink + " 0");
        EXPECT_EQ(controller.get_mute(sink), false);
        // A take's whole round: muted while it records, given back after.
        ASSERT_TRUE(mute_and_snapshot().has_value());
        EXPECT_EQ(sink_mute(), "Mute: yes");
        ASSERT_TRUE(restore_from_marker().has_value());
        EXPECT_EQ(sink_mute(), "Mute: no");
    }
}

// ---- With a scripted pactl --------------------------------------------------

class AudioFakePactlTest : public ::testing::Test {
protected:
    // The fake's folder goes in front of PATH, so a pactl placed there is found before the real
    // one. XDG_CONFIG_HOME has to be set before marker_path is called.
    void SetUp() override {
        scratch = scratch_folder("fake-pactl");
        bin = scratch / "bin";
        std::filesystem::create_directories(bin);
        calls = scratch / "calls.log";
        ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
        // Copied before setenv changes the variable, since the pointer from getenv may not survive
        // that; the test for null is needed because a string cannot be built from one.
        original_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.string() + ":" + original_path).c_str(), 1);
        marker = *marker_path();
        std::filesystem::create_directories(marker.parent_path());
    }
    // Puts the search path back so that later tests find the real pactl again.
    void TearDown() override { ::setenv("PATH", original_path.c_str(), 1); }

    // The fake logs its arguments, then runs `body` with "$1" the subcommand.
    void fake_pactl(const std::string &body) {
        const auto path = bin / "pactl";
        // Each call replaces the earlier script. The temporary stream closes at the end of the
        // statement, so the file is complete before it is run. Every run appends one line with its
        // arguments.
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << calls.string() << "'\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    // No log file means that pactl was never run, which reads as an empty string.
    std::string logged_calls() { return std::filesystem::exists(calls) ? read_file(calls) : std::string(); }

    std::filesystem::path scratch, bin, calls, marker;
    std::string original_path;
};

// Three kinds of content are told apart: markers that are restored, markers that are understood
// but refused and kept, and files that are no marker and are moved aside.
TEST_F(AudioFakePactlTest, MarkerReadingTable) {
    fake_pactl("exit 0");
    struct Case {
        const char *what;
        std::string content;
        std::string error;  // empty: restore succeeds
        std::string expected_calls;
    };
    // The endpoint decides, not the version alone: version 1 without one is refused, while a
    // marker with no version but endpoint "s" is restored, and its prior_muted of true becomes
    // "set-sink-mute s 1".
    const Case cases[] = {
        {"legacy marker without endpoint", R"({"version":1,"prior_muted":false,"applied_at":"x"})",
         std::string(LEGACY_MARKER_TEXT), ""},
        {"null endpoint is legacy too", R"({"version":2,"endpoint":null,"prior_muted":true,"applied_at":"x"})",
         std::string(LEGACY_MARKER_TEXT), ""},
        {"version 3", R"({"version":3,"endpoint":"s","prior_muted":false,"applied_at":"x"})",
         "Invalid mute recovery marker: unsupported mute recovery version; restore state retained", ""},
        {"no version reads as 1", R"({"endpoint":"s","prior_muted":true,"applied_at":"x","extra":1})", "",
         "set-sink-mute s 1\n"},
        // Other members are ignored whatever they hold.
        {"an unknown member no double holds",
         R"({"version":2,"endpoint":"s","prior_muted":false,"applied_at":"x","extra":1e400,"more":[-1e999]})", "",
         "set-sink-mute s 0\n"},
    };
    for (const auto &c : cases) {
        // The log grows with every run, so it is removed to count this row's calls only.
        std::filesystem::remove(calls);
        std::ofstream(marker) << c.content;
        const auto restored = restore_from_marker();
        EXPECT_EQ(restored.has_value() ? std::string() : restored.error(), c.error) << c.what;
        if (!c.error.empty()) {
            // A marker that cannot be restored also blocks a new mute with the same error, because
            // muting would overwrite the record still needed.
            EXPECT_EQ(mute_and_snapshot().error(), c.error) << c.what;
            EXPECT_EQ(read_file(marker), c.content) << c.what;
        } else {
            EXPECT_FALSE(std::filesystem::exists(marker)) << c.what;
        }
        // Checked after both calls, so the empty log of a refused row shows that neither the
        // restore nor the new mute reached pactl.
        EXPECT_EQ(logged_calls(), c.expected_calls) << c.what;
    }

    // A file that is no marker at all is set aside whole, under a name of
    // its own, and refuses no later restore; it never ends the program.
    const std::pair<const char *, std::string> unreadable[] = {
        {"not JSON", "{not json"},
        {"a number no double holds", R"({"version":1e400,"endpoint":"s","prior_muted":false,"applied_at":"x"})"},
        {"a field of the wrong type", R"({"version":2,"endpoint":"s","prior_muted":"no","applied_at":"x"})"},
        {"not UTF-8", "{\"version\":2,\"endpoint\":\"\xff\",\"prior_muted\":false,\"applied_at\":\"x\"}"},
    };
    std::filesystem::remove(calls);
    int set_aside = 0;
    for (const auto &[what, content] : unreadable) {
        std::ofstream(marker) << content;
        const auto restored = restore_from_marker();
        ASSERT_FALSE(restored) << what;
        // The first file gets the plain name; the counter is then 1, so the next pass raises it to
        // 2 and expects "-2", then "-3". Earlier files are thus never overwritten.
        const std::string name = "audio_mute_state.json.corrupt" + (set_aside++ ? "-" + std::to_string(set_aside) : "");
        EXPECT_TRUE(restored.error().ends_with("set aside as " + name)) << what << ": " << restored.error();
        EXPECT_EQ(read_file(marker.parent_path() / name), content) << what;
        EXPECT_FALSE(std::filesystem::exists(marker)) << what;
        // With the bad file out of the way there is no marker, so a second restore has nothing to
        // do and succeeds.
        EXPECT_TRUE(restore_from_marker()) << what;
    }
    EXPECT_EQ(logged_calls(), "");

    // A leftover backup next to a missing marker is put back first.
    std::filesystem::remove(marker);
    std::filesystem::remove(calls);
    auto backup = marker;
    // Replaces the last extension, so the backup is audio_mute_state.bak, not a name ending in
    // .json.bak.
    backup.replace_extension("bak");
    std::ofstream(backup) << R"({"version":2,"endpoint":"s","prior_muted":false,"applied_at":"x"})";
    ASSERT_TRUE(restore_from_marker().has_value());
    EXPECT_EQ(logged_calls(), "set-sink-mute s 0\n");
    // The backup is used up by the restore; if it stayed, the next start would apply it again.
    EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST_F(AudioFakePactlTest, PactlOutputTable) {
    struct Case {
        const char *what;
        std::string script;
        std::string result;
    };
    // One controller serves all rows, because each call runs whatever script is in place at that
    // moment.
    LinuxAudioController controller;
    // Only the first line counts, trimmed and lower-cased: "Mute: MAYBE" followed by "yes" is
    // reported as 'mute: maybe' and not read as muted. "yes or no" gives true because yes is
    // looked for first.
    const Case mute_cases[] = {
        {"yes in any case", "printf 'Mute: YeS\\n'", "true"},
        {"no", "printf 'Mute: no\\r\\n'", "false"},
        {"yes tested first", "printf 'yes or no'", "true"},
        {"empty", "true", "pactl get-sink-mute: unexpected output ''"},
        {"first line only", "printf 'Mute: MAYBE\\nyes\\n'", "pactl get-sink-mute: unexpected output 'mute: maybe'"},
        {"non-zero exit", "echo '  No such entity  ' >&2; exit 1", "pactl get-sink-mute failed: No such entity"},
    };
    for (const auto &c : mute_cases) {
        fake_pactl(c.script);
        const auto got = controller.get_mute("s");
        EXPECT_EQ(got ? (*got ? "true" : "false") : got.error(), c.result) << c.what;
    }
    // A name that starts with a dash is refused, since it would look like an option on pactl's
    // command line. A failing command gives a fixed text here, without the exit status.
    const Case sink_cases[] = {
        {"trimmed", "printf '  my_sink \\n'", "my_sink"},
        {"dash", "echo -- -x", "Invalid audio sink identity"},
        {"blank", "echo ' '", "Invalid audio sink identity"},
        {"non-zero exit", "exit 2", "Could not identify default audio sink"},
    };
    for (const auto &c : sink_cases) {
        fake_pactl(c.script);
        const auto got = controller.default_endpoint();
        EXPECT_EQ(got ? *got : got.error(), c.result) << c.what;
    }
    fake_pactl("exit 3");
    EXPECT_EQ(controller.set_mute("s", true).error(), "pactl set-sink-mute exited exit status: 3");
    // The shell kills itself, so the child ends by a signal and has no exit code to report.
    fake_pactl("kill -9 $$");
    EXPECT_EQ(controller.set_mute("s", false).error(), "pactl set-sink-mute exited signal: 9 (SIGKILL)");
}

TEST_F(AudioFakePactlTest, MissingPactlOrRecoveryFolderMutesNothing) {
    ::setenv("PATH", bin.c_str(), 1);  // no pactl anywhere
    // The sink must be known before a marker can name it, so failing to start pactl leaves no file
    // behind.
    EXPECT_EQ(mute_and_snapshot().error(), "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(marker));

    ::unsetenv("XDG_CONFIG_HOME");
    // Saved as a copy before the variable is removed, because it is set again at the end of the
    // test.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("HOME");
    // With both variables gone there is no folder for the marker, and muting is refused because it
    // could not be undone after a crash.
    EXPECT_FALSE(marker_path().has_value());
    EXPECT_EQ(mute_and_snapshot().error(), "No audio recovery directory available");
    EXPECT_EQ(restore_from_marker().error(), "No audio recovery directory available");
    ::setenv("HOME", home.c_str(), 1);
}

TEST_F(AudioFakePactlTest, AHungPactlIsKilledAtItsTimeLimit) {
    const auto pid_file = scratch / "pid";
    // `exec` turns the shell into the sleep under the same process id, so the recorded id is that
    // of the process that must die.
    fake_pactl("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
    const auto started = std::chrono::steady_clock::now();
    const auto endpoint = LinuxAudioController().default_endpoint();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error(), "command timed out after 2000ms");
    EXPECT_GE(took, 2000ms);
    // Real time: the limit is a real child's. The bound only tells the kill
    // at the limit from waiting out the 30 s sleep, even on a loaded machine.
    EXPECT_LT(took, 15s);
    const pid_t hung = std::stoi(read_file(pid_file));
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // has waited for would still count as existing, so this also shows that it was reaped.
    EXPECT_EQ(::kill(hung, 0), -1) << "the hung pactl is still alive";

    // The other two commands carry the runner's text after their own prefix.
    LinuxAudioController quick(100ms);
    // A shorter limit keeps these two quick, and the message must show the limit actually set.
    EXPECT_EQ(quick.get_mute("s").error(), "pactl get-sink-mute failed: command timed out after 100ms");
    EXPECT_EQ(quick.set_mute("s", true).error(), "pactl set-sink-mute failed: command timed out after 100ms");
}

// The first call throws out of the controller while muting. The second must return an error
// instead of throwing again, so it is refused before the controller is asked, and restoring is
// refused in the same way.
TEST_F(AudioFakePactlTest, AnExceptionWhileMutingPoisonsTheMuteLockForGood) {
    // Only default_endpoint throws; the other two exist because the class could not be
    // instantiated without them.
    struct Throwing final : SystemAudioController {
        std::expected<std::string, std::string> default_endpoint() override { throw std::runtime_error("boom"); }
        std::expected<bool, std::string> get_mute(const std::string &) override { return false; }
        std::expected<void, std::string> set_mute(const std::string &, bool) override { return {}; }
    };
    // In a child process: the poisoned lock is process-wide and permanent.
    EXPECT_EXIT(
        {
            Throwing throwing;
            try {
                (void)mute_and_snapshot(throwing);
            } catch (const std::runtime_error &) {
            }
            const bool poisoned = mute_and_snapshot(throwing).error() == "Mute state unavailable" &&
                                  restore_from_marker().error() == "Mute state unavailable";
            std::exit(poisoned ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
