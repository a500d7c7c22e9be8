// A private PulseAudio with one null sink, started and stopped by the
// test itself: paced real capture from the sink's monitor through the ALSA
// "pulse" plugin, real playback into the sink and a real `pactl`. Its
// socket, HOME (and so the ALSA user configuration) and runtime folder all
// live in the test's scratch folder.
#pragma once

#include "audio/system_mute.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace audio::testing {

inline std::filesystem::path scratch_folder(const std::string &name) {
    const char *root = std::getenv("QUILLORY_TEST_TMP");
    std::filesystem::path base = root ? root : std::filesystem::temp_directory_path();
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto folder = base / "audio" / (name + "-" + (info ? std::string(info->name()) : "x") + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Runs a shell command line, returning its exit code.
inline int run_shell(const std::string &line) {
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PrivatePulse {
public:
    static constexpr const char *SINK = "quillory_null";

    // `alsa_config` is appended to the private ~/.asoundrc (devices of the
    // ALSA file plugin for byte-exact checks). Call before any ALSA use.
    explicit PrivatePulse(const std::filesystem::path &scratch, const std::string &alsa_config = {})
        : home_(scratch / "home") {
        std::filesystem::create_directories(home_);
        // A unix socket path must stay short; the scratch folder may not be.
        char runtime_template[] = "/tmp/qpa-XXXXXX";
        runtime_ = ::mkdtemp(runtime_template);
        const auto socket = runtime_ / "native";
        const auto script = scratch / "pulse.pa";
        std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
                              << "\nload-module module-null-sink sink_name=" << SINK
                              << " rate=48000 channels=2\nset-default-sink " << SINK << "\nset-default-source " << SINK
                              << ".monitor\n";
        std::ofstream(home_ / ".asoundrc") << alsa_config;

        ::setenv("HOME", home_.c_str(), 1);
        // Probing the ALSA "jack" device must not try to start a JACK server.
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", runtime_.c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

        const std::string log = "--log-target=file:" + (scratch / "pulse.log").string();
        const std::string file = "-F" + script.string();
        std::vector<std::string> args = {"pulseaudio", "-n", file, "--daemonize=no", "--exit-idle-time=-1",
                                         "--system=false", "--disallow-exit", "--use-pid-file=false", log};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;

        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            auto out = system_mute::linux::command_output_with_timeout({"pactl", {"info"}, false});
            if (out && out->success()) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~PrivatePulse() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(runtime_, ec);
    }

    bool ready() const { return ready_; }

    // Suspends the null sink and with it its monitor, the microphone: its
    // streams stay open and deliver nothing until it is resumed.
    void suspend(bool on) const { pactl(std::string("suspend-sink ") + SINK + (on ? " 1" : " 0")); }

    // pactl's answer in English whatever the test's environment says.
    std::string pactl(const std::string &args) const {
        std::string out;
        FILE *pipe = ::popen(("LC_ALL=C pactl " + args).c_str(), "r");
        if (pipe == nullptr) return out;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

private:
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace audio::testing
