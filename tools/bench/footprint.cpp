// What the resident program costs a user's machine, measured from outside:
// starts the built program under an X server and a PulseAudio of its own,
// with a private profile, and reports for the program and every process it
// started (WebKit's web and network processes) the proportional set size,
// the threads, how long until both windows are shown and until the
// dashboard's page first paints, the CPU spent until then, and the CPU
// used while idle. A window that shows a pale background before the page
// paints is reported too.
//
// usage: footprint [--runs N] [--settle S] [--idle S] [--threads] [--no-microphone] [--signed-in]
//                  [--screenshot FILE.ppm] [--pill FILE.pam] [PROGRAM [ARG…]]
//   PROGRAM defaults to the `quillory` of this build tree; PROGRAM may be
//   any build of it that reads the same environment.
//   --signed-in: the program of this tree built to reach a stand-in
//   account service on 127.0.0.1 (footprint_probe) signs in once with
//   transcription in the cloud, quits, and is measured on its next start,
//   which restores the session and opens on Home.
//   --pill: the pill's own pixels with their alpha when memory is sampled
//   (a PAM image), and how many of them are see-through: the X server
//   keeps a window with an alpha channel in a pixmap of its own, so this
//   shows what a compositing desktop would blend, which a screenshot of
//   plain Xvfb (no compositor) cannot.
#include "cli/options.h"
#include "support/fake_server.h"
#include "support/test_certificate.h"

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    int runs = 3;
    double settle_seconds = 25;  // from launch to the memory sample
    double idle_seconds = 60;    // the idle CPU window, after the sample
    bool thread_names = false;
    std::string screenshot;  // a PPM of the screen when memory is sampled, to see what was measured
    std::string pill_image;  // a PAM of the pill's pixels with alpha, sampled with the memory
    bool microphone = true;  // off: no sound server, so the program finds no microphone
    bool signed_in = false;
    std::vector<std::string> program;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_text(const fs::path &path) {
    // Plain reads: a process that ends meanwhile fails the read instead of
    // throwing from a stream.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

// ---- processes ----

struct ProcStat {
    pid_t pid = 0;
    std::string comm;
    pid_t session = 0;
    long long cpu_ticks = 0;  // user + system, this process's own threads
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcStat s;
    s.pid = pid;
    s.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // Fields from the state on: state(0) ppid pgrp session … utime(11) stime(12).
    if (fields.size() < 13 || fields[0] == "Z") return std::nullopt;
    s.session = std::stoi(fields[3]);
    s.cpu_ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
    return s;
}

std::vector<ProcStat> session_processes(pid_t sid) {
    std::vector<ProcStat> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto s = proc_stat(std::stoi(name)); s && s->session == sid) found.push_back(*s);
    }
    std::sort(found.begin(), found.end(), [](const ProcStat &a, const ProcStat &b) { return a.pid < b.pid; });
    return found;
}

long long total_ticks(pid_t sid) {
    long long sum = 0;
    for (const auto &p : session_processes(sid)) sum += p.cpu_ticks;
    return sum;
}

long long status_value(pid_t pid, const char *file, const std::string &key) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/" + file));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1);
    return -1;
}

// The CPU ticks of each thread of a process, by thread id, with its name.
std::map<pid_t, std::pair<std::string, long long>> thread_ticks(pid_t pid) {
    std::map<pid_t, std::pair<std::string, long long>> threads;
    std::error_code error;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const pid_t tid = std::stoi(task.path().filename());
        // A thread's stat reads like a process's.
        const std::string text = read_text(task.path() / "stat");
        const size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;) fields.push_back(f);
        if (fields.size() < 13) continue;
        threads[tid] = {text.substr(open + 1, close - open - 1), std::stoll(fields[11]) + std::stoll(fields[12])};
    }
    return threads;
}

// The libraries of the GL stack a process maps: a GL or EGL display pulls
// them in (with Mesa's software renderer, LLVM among them), and nothing
// else in these processes needs them.
std::vector<std::string> gl_libraries(pid_t pid) {
    std::vector<std::string> found;
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(in, line);) {
        const size_t slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        std::string name = line.substr(slash + 1);
        name = name.substr(0, name.find(".so"));
        const bool gl = name.starts_with("libLLVM") || name.starts_with("libgallium") || name.starts_with("libGLX") ||
                        name.starts_with("libEGL") || name.starts_with("libGL") || name.ends_with("_dri") ||
                        name.starts_with("libgbm");
        if (gl && std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
    }
    return found;
}

// A readable name per process: the program, then WebKit's helpers,
// numbered in start order when there are several of one kind.
std::vector<std::pair<std::string, pid_t>> labelled(const std::vector<ProcStat> &processes, pid_t program) {
    std::vector<std::pair<std::string, pid_t>> rows;
    std::map<std::string, int> seen, total;
    for (const auto &p : processes) ++total[p.comm];
    for (const auto &p : processes) {
        std::string label = p.pid == program                      ? std::string("program")
                            : p.comm.starts_with("WebKitWebProc") ? std::string("web")
                            : p.comm.starts_with("WebKitNetwork") ? std::string("network")
                                                                  : p.comm;
        if (total[p.comm] > 1) label += " " + std::to_string(++seen[p.comm]);
        rows.emplace_back(label, p.pid);
    }
    return rows;
}

pid_t spawn(const std::vector<std::string> &args, const fs::path &err_file, bool new_session,
            const std::vector<std::pair<int, int>> &dups = {}) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    for (const auto &[from, to] : dups) posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (new_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

void end_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// ---- the desk: an X server and a sound server of the run's own ----

class Desk {
public:
    Desk(const fs::path &root, bool microphone) : root_(root) {
        // The server picks a free display itself and says which.
        const std::string number = spawn_and_read_line(xvfb_, [](const std::string &fd) {
            return std::vector<std::string>{"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "1920x1080x24"};
        }, "xvfb.log");
        if (xvfb_ < 0 || number.empty()) throw std::runtime_error("Xvfb did not start: " + read_text(root_ / "xvfb.log"));
        display_name_ = ":" + number;

        // The program keeps a microphone stream open: a null sink's monitor
        // gives it one that runs at the pace of a real device.
        char runtime_template[] = "/tmp/qfp-XXXXXX";
        runtime_ = ::mkdtemp(runtime_template);
        const fs::path socket = runtime_ / "native";
        if (!microphone) {
            ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);  // nobody listens there
        } else {
            start_pulse(socket);
        }
        start_bus_and_keyring();
        display_ = XOpenDisplay(display_name_.c_str());
        if (!display_) throw std::runtime_error("cannot open " + display_name_);
    }
    ~Desk() {
        if (display_) XCloseDisplay(display_);
        end_process(keyring_);
        end_process(bus_);
        end_process(pulse_);
        end_process(xvfb_);
        std::error_code error;
        fs::remove_all(runtime_, error);
    }
    const std::string &display_name() const { return display_name_; }
    Display *display() const { return display_; }

private:
    void start_pulse(const fs::path &socket) {
        std::ofstream(root_ / "pulse.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                          << socket.string()
                                          << "\nload-module module-null-sink sink_name=footprint rate=48000 channels=2"
                                             "\nset-default-source footprint.monitor\n";
        pulse_server_ = "unix:" + socket.string();
        ::setenv("PULSE_SERVER", pulse_server_.c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", runtime_.c_str(), 1);
        pulse_ = spawn({"pulseaudio", "-n", "-F" + (root_ / "pulse.pa").string(), "--daemonize=no",
                        "--exit-idle-time=-1", "--system=false", "--disallow-exit", "--use-pid-file=false"},
                       root_ / "pulse.log", false);
        const auto until = Clock::now() + 10s;
        while (!fs::exists(socket) && Clock::now() < until) std::this_thread::sleep_for(20ms);
        if (!fs::exists(socket)) throw std::runtime_error("PulseAudio did not start: " + read_text(root_ / "pulse.log"));
    }

    // Starts a server that writes one line (where it listens) to the file
    // descriptor its arguments name, and answers that line.
    template <class Arguments>
    std::string spawn_and_read_line(pid_t &pid, Arguments arguments, const char *log) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
        pid = spawn(arguments(std::to_string(pipe_fds[1])), root_ / log, false);
        ::close(pipe_fds[1]);
        std::string line;
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(pipe_fds[0]);
        return line;
    }

    // A session bus of the run's own with an unlocked keyring on it: a
    // signed-out user's credential store answers, as on a desktop.
    void start_bus_and_keyring() {
        const std::string address = spawn_and_read_line(bus_, [](const std::string &fd) {
            return std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=" + fd};
        }, "bus.log");
        if (bus_ < 0 || address.empty()) throw std::runtime_error("dbus-daemon did not start");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // The daemon reads the password to end of input: the writing end
        // must not be inherited.
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                         root_ / "keyring.log", false, {{input[0], 0}});
        ::close(input[0]);
        const bool written = ::write(input[1], "footprint", 9) == 9;
        ::close(input[1]);
        const bool up = std::system("gdbus wait --session --timeout 30 org.freedesktop.secrets >/dev/null 2>&1") == 0;
        if (keyring_ < 0 || !written || !up) throw std::runtime_error("gnome-keyring did not start");
    }

    fs::path root_, runtime_;
    pid_t xvfb_ = -1, pulse_ = -1, bus_ = -1, keyring_ = -1;
    std::string display_name_, pulse_server_;
    Display *display_ = nullptr;
};

// ---- the program's windows, seen from the X server ----

struct Shown {
    Window window;
    int width, height;
};

std::vector<Shown> shown_windows(Display *display, pid_t pid) {
    std::vector<Shown> found;
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    if (wm_pid == None || !XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) != Success || !data)
            continue;
        const long owner = items ? *reinterpret_cast<long *>(data) : 0;
        XFree(data);
        XWindowAttributes attributes;
        if (owner == pid && XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable)
            found.push_back({children[i], attributes.width, attributes.height});
    }
    if (children) XFree(children);
    return found;
}

// What a window shows: one colour all over (its background only), or
// something drawn on it. Sampled on a grid, which is plenty to tell a
// painted page from an empty window.
struct Look {
    bool uniform = true;
    bool pale = false;
};

std::optional<Look> look_at(Display *display, const Shown &w) {
    XImage *image = XGetImage(display, w.window, 0, 0, w.width, w.height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Look look;
    const unsigned long first = XGetPixel(image, 0, 0);
    for (int y = 0; y < w.height && look.uniform; y += 8)
        for (int x = 0; x < w.width; x += 8)
            if (XGetPixel(image, x, y) != first) {
                look.uniform = false;
                break;
            }
    const double luminance =
        0.2126 * ((first >> 16) & 0xff) + 0.7152 * ((first >> 8) & 0xff) + 0.0722 * (first & 0xff);
    look.pale = luminance > 128;
    XDestroyImage(image);
    return look;
}

void write_screenshot(Display *display, const fs::path &path) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    XImage *image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return;
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << attributes.width << " " << attributes.height << "\n255\n";
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const char rgb[3] = {static_cast<char>((pixel >> 16) & 0xff), static_cast<char>((pixel >> 8) & 0xff),
                                 static_cast<char>(pixel & 0xff)};
            out.write(rgb, 3);
        }
    XDestroyImage(image);
}

// Writes the window's pixels with their alpha and answers how many are
// fully see-through, or nothing when the window has no alpha channel.
std::optional<std::pair<long, long>> write_with_alpha(Display *display, const Shown &w, const fs::path &path) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, w.window, &attributes) || attributes.depth != 32) return std::nullopt;
    XImage *image = XGetImage(display, w.window, 0, 0, w.width, w.height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    std::ofstream out(path, std::ios::binary);
    out << "P7\nWIDTH " << w.width << "\nHEIGHT " << w.height << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    long clear = 0;
    for (int y = 0; y < w.height; ++y)
        for (int x = 0; x < w.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const char rgba[4] = {static_cast<char>((pixel >> 16) & 0xff), static_cast<char>((pixel >> 8) & 0xff),
                                  static_cast<char>(pixel & 0xff), static_cast<char>((pixel >> 24) & 0xff)};
            clear += ((pixel >> 24) & 0xff) == 0;
            out.write(rgba, 4);
        }
    XDestroyImage(image);
    return std::pair{clear, static_cast<long>(w.width) * w.height};
}

int ignore_x_errors(Display *, XErrorEvent *) { return 0; }

// ---- one run ----

// The stand-in account service: the desktop sign-in's two steps and the
// session check, answered for as long as the bench runs.
std::unique_ptr<test_support::FakeServer> start_account_service() {
    auto account = std::make_unique<test_support::FakeServer>(true);
    const std::string user = R"({"id":"user-1","email":"footprint@example.org","emailVerified":true,"roles":["member"]})";
    account->on("POST", "/auth/desktop/login-init",
                [](const test_support::RecordedRequest &) { return test_support::Reply::json(R"({"loginSession":"session-1"})"); });
    account->on("POST", "/auth/desktop/exchange", [user](const test_support::RecordedRequest &) {
        return test_support::Reply::json(R"({"success":true,"user":)" + user +
                                         R"(,"tokens":{"accessToken":"access-1","encryptedRefreshToken":"refresh-1","expiresIn":86400}})");
    });
    account->on("GET", "/auth/me",
                [user](const test_support::RecordedRequest &) { return test_support::Reply::json(R"({"user":)" + user + "}"); });
    ::setenv("QUILLORY_FOOTPRINT_API_URL", account->base_url().c_str(), 1);
    ::setenv("QUILLORY_FOOTPRINT_CA", test_support::test_certificate().certificate.c_str(), 1);
    return account;
}

// A first start that signs in and quits; its session is in the profile and
// the keyring the measured start finds. Transcription is then set to the
// cloud in the settings that start wrote, so Home needs no model.
void sign_in(const Options &options, const fs::path &root) {
    ::setenv("QUILLORY_FOOTPRINT_SIGN_IN", "1", 1);
    const pid_t first = spawn(options.program, root / "sign-in.log", true);
    ::unsetenv("QUILLORY_FOOTPRINT_SIGN_IN");
    if (first < 0) throw std::runtime_error("could not start " + options.program.front());
    const auto give_up = Clock::now() + 120s;
    int status = 0;
    while (::waitpid(first, &status, WNOHANG) == 0) {
        if (Clock::now() > give_up) {
            ::kill(-first, SIGKILL);
            ::waitpid(first, &status, 0);
            throw std::runtime_error("the sign-in start did not end: " + read_text(root / "sign-in.log"));
        }
        std::this_thread::sleep_for(50ms);
    }
    // Its web processes end with it; the measured start must not share them.
    for (int i = 0; i < 100 && !session_processes(first).empty(); ++i) std::this_thread::sleep_for(50ms);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        read_text(root / "sign-in.log").find("the sign-in did not complete") != std::string::npos)
        throw std::runtime_error("the sign-in start failed: " + read_text(root / "sign-in.log"));
    const fs::path settings = root / "config" / "quillory" / "config.json";
    auto config = nlohmann::json::parse(read_text(settings), nullptr, false);
    if (!config.is_object() || !config.contains("transcription"))
        throw std::runtime_error("the sign-in start wrote no settings: " + read_text(root / "sign-in.log"));
    config["transcription"]["mode"] = "cloud";
    std::ofstream(settings) << config.dump(2);
}

struct ProcessFigures {
    double pss_mb = 0;
    double pss_after_idle_mb = 0;  // what the engine gave back while idle shows here
    // The process's own anonymous memory: unlike the PSS of shared
    // libraries it does not move with what other programs map.
    double anon_mb = 0;
    int threads = 0;
    double idle_cpu_percent = 0;
    std::vector<std::string> gl_libraries;  // the GL stack's libraries it maps
};

struct RunFigures {
    std::optional<double> windows_shown_s, first_paint_s, cpu_to_paint_s;
    double pale_s = 0;
    std::map<std::string, ProcessFigures> processes;  // by label
    double idle_cpu_percent = 0;
    // With --threads: per process, each thread name's count and its CPU
    // while idle (percent of one core).
    std::map<std::string, std::map<std::string, std::pair<int, double>>> threads_by_name;
    std::optional<std::pair<long, long>> pill_clear;  // see-through pixels of all the pill's
};

RunFigures run_once(const Options &options, const fs::path &root) {
    fs::remove_all(root);
    for (const char *sub : {"home", "config", "data", "cache", "state", "runtime"}) fs::create_directories(root / sub);
    ::chmod((root / "runtime").c_str(), 0700);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Nothing leaves the machine: crash reports and usage events go to a
    // closed loopback port, which refuses them at once.
    ::setenv("SENTRY_DSN", "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1", 1);
    ::setenv("QUILLORY_ANALYTICS_URL", "http://127.0.0.1:9", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    Desk desk(root, options.microphone);
    ::setenv("DISPLAY", desk.display_name().c_str(), 1);

    if (options.signed_in) sign_in(options, root);

    RunFigures figures;
    const auto launched = Clock::now();
    const pid_t program = spawn(options.program, root / "program.log", true);
    if (program < 0) throw std::runtime_error("could not start " + options.program.front());

    // Launch to both windows shown, and to the dashboard's first paint.
    // When the dashboard began showing a pale empty window, while it does.
    bool pale = false;
    Clock::time_point pale_since;
    const auto give_up = launched + 60s;
    while (Clock::now() < give_up && (!figures.windows_shown_s || !figures.first_paint_s)) {
        int status;
        if (::waitpid(program, &status, WNOHANG) == program)
            throw std::runtime_error("the program ended during start-up: " + read_text(root / "program.log"));
        auto windows = shown_windows(desk.display(), program);
        if (windows.size() >= 2 && !figures.windows_shown_s) figures.windows_shown_s = seconds_since(launched);
        if (!windows.empty() && !figures.first_paint_s) {
            // The dashboard is the larger window; the pill is small.
            const auto dashboard = *std::max_element(windows.begin(), windows.end(), [](const Shown &a, const Shown &b) {
                return a.width * a.height < b.width * b.height;
            });
            if (dashboard.width * dashboard.height > 200 * 200) {
                if (auto look = look_at(desk.display(), dashboard)) {
                    if (!look->uniform) {
                        figures.first_paint_s = seconds_since(launched);
                        figures.cpu_to_paint_s = static_cast<double>(total_ticks(program)) / ::sysconf(_SC_CLK_TCK);
                    }
                    const bool pale_now = look->uniform && look->pale;
                    if (pale_now && !pale) pale_since = Clock::now();
                    if (!pale_now && pale) figures.pale_s += seconds_since(pale_since);
                    pale = pale_now;
                }
            }
        }
        std::this_thread::sleep_for(10ms);
    }

    // Memory and threads once start-up has settled, then the idle CPU.
    const auto sample_at = launched + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.settle_seconds));
    std::this_thread::sleep_until(sample_at);
    if (!options.screenshot.empty()) write_screenshot(desk.display(), options.screenshot);
    if (!options.pill_image.empty()) {
        const auto windows = shown_windows(desk.display(), program);
        const auto pill = std::min_element(windows.begin(), windows.end(), [](const Shown &a, const Shown &b) {
            return a.width * a.height < b.width * b.height;
        });
        if (pill != windows.end()) figures.pill_clear = write_with_alpha(desk.display(), *pill, options.pill_image);
    }
    const auto processes = session_processes(program);
    const auto rows = labelled(processes, program);
    std::map<pid_t, long long> ticks_before;
    for (const auto &p : processes) ticks_before[p.pid] = p.cpu_ticks;
    std::map<pid_t, std::map<pid_t, std::pair<std::string, long long>>> threads_before;
    for (const auto &[label, pid] : rows) {
        ProcessFigures &f = figures.processes[label];
        f.pss_mb = static_cast<double>(status_value(pid, "smaps_rollup", "Pss")) / 1024.0;
        f.threads = static_cast<int>(status_value(pid, "status", "Threads"));
        f.anon_mb = static_cast<double>(status_value(pid, "smaps_rollup", "Pss_Anon")) / 1024.0;
        f.gl_libraries = gl_libraries(pid);
        if (options.thread_names) threads_before[pid] = thread_ticks(pid);
    }
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.idle_seconds));
    const double idle_wall = seconds_since(idle_start);
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    long long idle_ticks = 0;
    for (const auto &[label, pid] : rows) {
        const auto now = proc_stat(pid);
        const long long used = now ? now->cpu_ticks - ticks_before[pid] : 0;
        idle_ticks += used;
        figures.processes[label].idle_cpu_percent = 100.0 * static_cast<double>(used) / hz / idle_wall;
        figures.processes[label].pss_after_idle_mb =
            static_cast<double>(status_value(pid, "smaps_rollup", "Pss")) / 1024.0;
        if (!options.thread_names) continue;
        auto &names = figures.threads_by_name[label];
        for (const auto &[tid, now_thread] : thread_ticks(pid)) {
            const auto before = threads_before[pid].find(tid);
            const long long spent = now_thread.second - (before == threads_before[pid].end() ? 0 : before->second.second);
            auto &entry = names[now_thread.first];
            ++entry.first;
            entry.second += 100.0 * static_cast<double>(spent) / hz / idle_wall;
        }
    }
    figures.idle_cpu_percent = 100.0 * static_cast<double>(idle_ticks) / hz / idle_wall;

    // The program asks before it quits; the bench does not: everything in
    // its session ends, then the desk.
    ::kill(-program, SIGKILL);
    int status;
    ::waitpid(program, &status, 0);
    for (int i = 0; i < 100 && !session_processes(program).empty(); ++i) std::this_thread::sleep_for(50ms);
    return figures;
}

// ---- the table ----

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string load_average() {
    std::string text = read_text("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

void print(const Options &options, const std::vector<RunFigures> &runs) {
    auto times = [&](auto pick) {
        std::vector<double> v;
        for (const auto &r : runs)
            if (auto x = pick(r)) v.push_back(*x);
        return v;
    };
    auto fmt = [](const std::vector<double> &v, const char *unit) {
        if (v.empty()) return std::string("n/a");
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.2f %s (min %.2f, max %.2f)", median(v), unit,
                      *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
        return std::string(buffer);
    };
    std::printf("runs: %zu, %s, memory sampled %.0f s after launch, idle CPU over %.0f s%s; load average %s\n\n",
                runs.size(), options.signed_in ? "signed in" : "signed out", options.settle_seconds,
                options.idle_seconds, options.microphone ? "" : ", no microphone", load_average().c_str());
    std::printf("launch -> both windows shown   %s\n",
                fmt(times([](const RunFigures &r) { return r.windows_shown_s; }), "s").c_str());
    std::printf("launch -> dashboard first paint %s\n",
                fmt(times([](const RunFigures &r) { return r.first_paint_s; }), "s").c_str());
    std::printf("CPU until that first paint      %s\n",
                fmt(times([](const RunFigures &r) { return r.cpu_to_paint_s; }), "s").c_str());
    std::printf("pale window before first paint  %s\n",
                fmt(times([](const RunFigures &r) { return std::optional(r.pale_s); }), "s").c_str());
    std::printf("\n%-12s %10s %9s %8s %12s %16s\n", "process", "PSS MB", "anon MB", "threads", "idle CPU %",
                "PSS after idle");
    std::map<std::string, bool> labels;
    for (const auto &r : runs)
        for (const auto &[label, _] : r.processes) labels[label] = true;
    std::vector<double> totals_pss, totals_threads, totals_after, totals_anon;
    for (const auto &r : runs) {
        double pss = 0, threads = 0, after = 0, anon = 0;
        for (const auto &[_, f] : r.processes)
            pss += f.pss_mb, threads += f.threads, after += f.pss_after_idle_mb, anon += f.anon_mb;
        totals_pss.push_back(pss);
        totals_anon.push_back(anon);
        totals_threads.push_back(threads);
        totals_after.push_back(after);
    }
    for (const auto &[label, _] : labels) {
        std::vector<double> pss, threads, cpu, after, anon;
        for (const auto &r : runs)
            if (auto it = r.processes.find(label); it != r.processes.end()) {
                pss.push_back(it->second.pss_mb);
                threads.push_back(it->second.threads);
                cpu.push_back(it->second.idle_cpu_percent);
                after.push_back(it->second.pss_after_idle_mb);
                anon.push_back(it->second.anon_mb);
            }
        std::printf("%-12s %10.1f %9.1f %8.0f %12.2f %16.1f\n", label.c_str(), median(pss), median(anon),
                    median(threads), median(cpu), median(after));
    }
    std::vector<double> idle;
    for (const auto &r : runs) idle.push_back(r.idle_cpu_percent);
    std::printf("%-12s %10.1f %9.1f %8.0f %12.2f %16.1f   (medians of the totals; PSS min %.1f, max %.1f)\n",
                "all", median(totals_pss), median(totals_anon), median(totals_threads), median(idle),
                median(totals_after),
                *std::min_element(totals_pss.begin(), totals_pss.end()),
                *std::max_element(totals_pss.begin(), totals_pss.end()));
    if (!runs.empty()) {
        std::printf("\nGL libraries mapped, last run:");
        bool any = false;
        for (const auto &[label, f] : runs.back().processes)
            if (!f.gl_libraries.empty()) {
                std::printf("\n  %s:", label.c_str());
                for (const auto &name : f.gl_libraries) std::printf(" %s", name.c_str());
                any = true;
            }
        std::printf("%s\n", any ? "" : " none");
    }
    if (!options.pill_image.empty()) {
        if (!runs.empty() && runs.back().pill_clear)
            std::printf("pill, last run: %ld of %ld pixels see-through (alpha 0), written to %s\n",
                        runs.back().pill_clear->first, runs.back().pill_clear->second, options.pill_image.c_str());
        else
            std::printf("pill, last run: not found, or a window without an alpha channel\n");
    }
    if (options.thread_names && !runs.empty()) {
        std::printf("\nthreads by name after the idle window, last run (count, idle CPU %% where above 0)\n");
        for (const auto &[label, names] : runs.back().threads_by_name) {
            std::printf("  %s:", label.c_str());
            for (const auto &[name, entry] : names) {
                std::printf(" %s", name.c_str());
                if (entry.first > 1) std::printf("×%d", entry.first);
                if (entry.second > 0) std::printf(" (%.2f%%)", entry.second);
                std::printf(",");
            }
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    bool no_microphone = false;
    tools::cli::Options cli("footprint",
                            "What the resident program costs from outside: the built program under an X server and a\n"
                            "PulseAudio of its own, its memory and threads per process, start-up times and idle CPU.");
    cli.value("--runs", "N", "launches measured", options.runs, 1)
            .value("--settle", "S", "seconds from launch to the memory sample", options.settle_seconds)
            .value("--idle", "S", "seconds of the idle CPU window", options.idle_seconds)
            .flag("--threads", "name the threads of each process", options.thread_names)
            .flag("--no-microphone", "no sound server, so the program finds no microphone", no_microphone)
            .flag("--signed-in", "sign in once through a stand-in account service, then measure", options.signed_in)
            .value("--screenshot", "FILE.ppm", "the screen when memory is sampled", options.screenshot)
            .value("--pill", "FILE.pam", "the pill's pixels and alpha when memory is sampled", options.pill_image)
            .rest("PROGRAM ARG", "the program to measure (default: this tree's quillory)", options.program);
    if (const auto end = cli.parse(argc, argv)) return *end;
    options.microphone = !no_microphone;
    if (options.program.empty()) options.program.emplace_back(options.signed_in ? QUILLORY_FOOTPRINT_PROBE : QUILLORY_PROGRAM);
    const auto account = options.signed_in ? start_account_service() : nullptr;
    XSetErrorHandler(ignore_x_errors);  // a window may go away between two questions

    const fs::path root = fs::temp_directory_path() / ("quillory-footprint-" + std::to_string(::getpid()));
    // Nothing the measured programs do leaves the machine: they run under
    // the suites' network guard, which refuses and lists it. The shipped
    // program's own update check cannot be pointed elsewhere; it is refused.
    const fs::path asked = fs::temp_directory_path() / ("quillory-footprint-asked-" + std::to_string(::getpid()));
    const char *preload = std::getenv("LD_PRELOAD");
    ::setenv("LD_PRELOAD", (std::string(QUILLORY_NETWORK_GUARD) + (preload ? std::string(":") + preload : "")).c_str(), 1);
    ::setenv("QUILLORY_NETWORK_GUARD_LOG", asked.c_str(), 1);
    std::vector<RunFigures> runs;
    for (int run = 0; run < options.runs; ++run) {
        try {
            runs.push_back(run_once(options, root));
            std::fprintf(stderr, "run %d done\n", run + 1);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "footprint: run %d failed: %s\n", run + 1, e.what());
            fs::remove_all(root);
            return 1;
        }
    }
    fs::remove_all(root);
    if (account) fs::remove_all(test_support::test_certificate().certificate.parent_path());
    print(options, runs);
    if (std::ifstream refused{asked}) {
        std::fprintf(stderr, "footprint: refused outside the loopback (the network guard):\n");
        for (std::string line; std::getline(refused, line);) std::fprintf(stderr, "  %s\n", line.c_str());
    }
    fs::remove(asked);
    return 0;
}
