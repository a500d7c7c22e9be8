// Model downloads against a fake model hub: a real HTTPS server on 127.0.0.1
// with the test certificate, serving the small generated catalogue. Back-off
// pauses, stall time-outs and cool-downs run on a ManualClock, so nothing
// waits real seconds; the cancel poll keeps its real 50 ms.

#include "models_fixture.h"
#include "platform/util/time.h"
#include "support/fake_server.h"
#include "support/test_certificate.h"

#include <cerrno>

namespace {

using namespace models_test;
using namespace std::chrono_literals;
using test_support::Reply;
namespace rt = platform::runtime;

using Outcome = std::expected<void, std::string>;

Reply file_reply(std::string bytes, int status = 200) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(bytes);
    reply.content_type = "application/octet-stream";
    return reply;
}

Reply status_reply(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply reply = file_reply("busy", status);
    reply.headers = std::move(headers);
    return reply;
}

std::string final_text(const std::string &display, int attempts, const std::string &last, bool bundle = false) {
    return "Couldn't download the " + display + " speech model after " + std::to_string(attempts) + " attempts (" +
           last +
           "). This is usually a temporary network/CDN issue — please check your internet connection and try again "
           "later, or pick a different model" +
           (bundle ? "." : " size.");
}

// The download's own outcome, or the task's failure.
Outcome finish(const rt::JoinHandle<Outcome> &task) {
    auto joined = task.join_blocking();
    if (!joined) return std::unexpected("task failed: " + joined.error());
    return *joined;
}

const std::string TURBO_NAME = "Whisper Large v3 Turbo (Q5)";

class ModelDownloadTest : public ModelsTest {
protected:
    void SetUp() override {
        models::testing::set_catalogue(small_.catalogue);
        models::testing::set_hub(models::testing::Hub{hub_.base_url() + "/", test_support::test_certificate().certificate});
        models::testing::set_clock(&clock_);
    }

    std::string path_of(LocalModel model, std::size_t index = 0) const {
        return SmallCatalogue::hub_path(small_.file(model, index));
    }
    void serve(LocalModel model, std::size_t index, Reply reply) { hub_.script("GET", path_of(model, index), std::move(reply)); }
    void serve_good(LocalModel model, std::size_t index = 0) { serve(model, index, file_reply(small_.bytes(model, index))); }

    rt::JoinHandle<Outcome> start(models::ModelManager manager, LocalModel model,
                                  std::optional<models::ProgressSender> progress = std::nullopt) {
        return rt::spawn(runtime_, [this, manager, model, progress]() {
            return manager.download_local(runtime_, model, progress);
        });
    }
    Outcome download(LocalModel model) { return finish(start(manager_, model)); }

    // Lets the back-off pause after failed attempt `n` run out.
    void pass_backoff(ModelLog &log, int n) {
        ASSERT_TRUE(log.wait_for("warn Model download attempt " + std::to_string(n) + "/3", 1));
        ASSERT_TRUE(clock_.wait_for_sleepers(1));
        clock_.advance(std::chrono::seconds(1 << n));
    }

    std::optional<std::chrono::seconds> cooldown(const std::string &key) {
        auto left = models::download_cooldown_remaining(key);
        if (!left) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::seconds>(*left);
    }

    SmallCatalogue small_;
    test_support::FakeServer hub_{true};
    rt::ManualClock clock_;
    models::ModelManager manager_{models_dir_};
    rt::Runtime runtime_{rt::Runtime::Options{2, 2}};
};

TEST_F(ModelDownloadTest, SingleFilesAndAWholeBundleArriveVerifiedWithProgress) {
    ModelLog log;
    serve_good(TURBO);
    auto [sender, receiver] = rt::bounded_channel<models::DownloadProgress>(100);
    ASSERT_TRUE(finish(start(manager_, TURBO, sender)));
    const fs::path final_path = models_dir_ / "ggml-large-v3-turbo-q5_0.bin";
    EXPECT_EQ(read_bytes(final_path), small_.bytes(TURBO));
    std::optional<models::DownloadProgress> last;
    while (auto p = receiver.try_recv()) last = p;
    const std::uint64_t size = small_.file(TURBO).size;
    EXPECT_EQ(last, (models::DownloadProgress{size, size}));
    EXPECT_TRUE(log.wait_for("info Model downloaded successfully to \"" + final_path.string() + "\""));
    EXPECT_EQ(log.count_prefix("info Downloading ggml-large-v3-turbo-q5_0.bin from " + hub_.base_url() + path_of(TURBO)), 1u);
    // Nothing of the program's own rides along with the request.
    const auto requests = hub_.requests();
    for (const auto &[name, value] : requests.at(0).headers) EXPECT_FALSE(name.starts_with("x-app")) << name;

    serve_good(LocalModel::nemotron());
    ASSERT_TRUE(download(LocalModel::nemotron()));
    EXPECT_TRUE(manager_.verify_local(LocalModel::nemotron()));

    const LocalModel v3 = LocalModel::parakeet_v3();
    for (std::size_t i = 0; i < 4; ++i) serve_good(v3, i);
    ASSERT_TRUE(download(v3));
    EXPECT_TRUE(manager_.verify_local(v3));
    EXPECT_TRUE(log.wait_for("info Model bundle downloaded successfully to \"" +
                             (models_dir_ / "parakeet-tdt-0.6b-v3-int8").string() + "\""));
    struct stat status {};
    ASSERT_EQ(::stat((models_dir_ / "parakeet-tdt-0.6b-v3-int8").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(hub_.request_count(), 6u);
    EXPECT_TRUE(temp_files_below(models_dir_).empty());
}

TEST_F(ModelDownloadTest, RetryAfterSetsTheWaitAndTheCoolDownUntilASuccessClearsIt) {
    struct Case {
        std::string name;
        Reply first;
        std::chrono::seconds wait;
        std::chrono::seconds noted;
    };
    const std::vector<Case> cases = {
        {"503 asking for 5 s", status_reply(503, {{"Retry-After", "5"}}), 5s, 60s},
        {"429 asking for nothing", status_reply(429), 60s, 60s},
        {"502 asking for 90 s", status_reply(502, {{"Retry-After", " 90 "}}), 90s, 90s},
        {"503 without a header", status_reply(503), 2s, 0s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::FakeServer hub(true);
        models::testing::set_hub(models::testing::Hub{hub.base_url() + "/", test_support::test_certificate().certificate});
        hub.script("GET", path_of(TURBO), c.first);
        hub.script("GET", path_of(TURBO), file_reply(small_.bytes(TURBO)));
        ModelLog log;
        auto task = start(manager_, TURBO);
        ASSERT_TRUE(log.wait_for("warn Model download attempt 1/3 for ggml-large-v3-turbo-q5_0.bin failed: model server returned HTTP"));
        ASSERT_TRUE(clock_.wait_for_sleepers(1));
        EXPECT_EQ(cooldown("ggml-large-v3-turbo-q5_0.bin"), c.noted == 0s ? std::nullopt : std::optional(c.noted));
        // A second short of the wait, the pause still runs and nothing was asked.
        clock_.advance(c.wait - 1s);
        EXPECT_EQ(clock_.sleepers(), 1u);
        EXPECT_EQ(hub.request_count(), 1u);
        clock_.advance(1s);
        ASSERT_TRUE(finish(task));
        EXPECT_EQ(hub.request_count(), 2u);
        EXPECT_EQ(cooldown("ggml-large-v3-turbo-q5_0.bin"), std::nullopt);
        EXPECT_TRUE(temp_files_below(models_dir_).empty());
    }
}

TEST_F(ModelDownloadTest, FailuresEndWithTheFinalTextAfterTheirAttempts) {
    const auto &turbo = small_.file(TURBO);
    const std::string good = small_.bytes(TURBO);
    const std::string size = std::to_string(turbo.size);
    std::string wrong = good;
    wrong[0] ^= 0x20;
    Reply unstated_long;
    unstated_long.content_type = "application/octet-stream";
    unstated_long.chunks = {good, "x"};
    Reply unstated_short = unstated_long;
    unstated_short.chunks = {good.substr(0, good.size() - 1)};
    // Announces the right length, then closes the connection.
    Reply cut_off = file_reply(good.substr(0, good.size() - 1));
    cut_off.drop = true;

    struct Case {
        std::string name;
        Reply reply;
        int attempts;
        std::string last_error;  // the whole message, or its beginning when it ends with "…"
        std::chrono::seconds cooldown;
    };
    const std::vector<Case> cases = {
        {"not found", status_reply(404), 1, "model server returned HTTP 404 Not Found", 60s},
        {"unavailable for ten minutes", status_reply(503, {{"Retry-After", "600"}}), 1,
         "model server returned HTTP 503 Service Unavailable", 600s},
        {"states one byte too many", file_reply(good + "x"), 3,
         "server advertised " + std::to_string(turbo.size + 1) + " bytes for ggml-large-v3-turbo-q5_0.bin (expected " +
             size + "); refusing incorrect download",
         60s},
        {"sends one byte too many", unstated_long, 3,
         "download exceeds expected " + size + " bytes for ggml-large-v3-turbo-q5_0.bin", 60s},
        {"sends one byte too few", unstated_short, 3,
         "short read for ggml-large-v3-turbo-q5_0.bin: got " + std::to_string(turbo.size - 1) + " of " + size +
             " expected bytes",
         60s},
        {"wrong bytes", file_reply(wrong), 3,
         "SHA-256 mismatch for ggml-large-v3-turbo-q5_0.bin (expected " + turbo.sha256 + ", got " +
             platform::util::sha256_hex(wrong) + ")",
         60s},
        {"connection cut off", cut_off, 3, "download interrupted: …", 60s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(models::DOWNLOAD_FAILURES.mutex);
            models::DOWNLOAD_FAILURES.deadlines.clear();
        }
        test_support::FakeServer hub(true);
        models::testing::set_hub(models::testing::Hub{hub.base_url() + "/", test_support::test_certificate().certificate});
        hub.script("GET", path_of(TURBO), c.reply);
        ModelLog log;
        auto task = start(manager_, TURBO);
        for (int n = 1; n < c.attempts; ++n) pass_backoff(log, n);
        auto outcome = finish(task);
        ASSERT_FALSE(outcome);
        if (c.last_error.ends_with("…")) {
            const std::string head = c.last_error.substr(0, c.last_error.size() - std::string("…").size());
            EXPECT_TRUE(outcome.error().starts_with("Couldn't download the " + TURBO_NAME + " speech model after 3 attempts (" + head))
                << outcome.error();
        } else {
            EXPECT_EQ(outcome.error(), final_text(TURBO_NAME, c.attempts, c.last_error));
        }
        EXPECT_EQ(hub.request_count(), static_cast<std::size_t>(c.attempts));
        EXPECT_EQ(log.count_prefix("warn Model download attempt"), static_cast<std::size_t>(c.attempts));
        EXPECT_EQ(cooldown("ggml-large-v3-turbo-q5_0.bin"), c.cooldown);
        EXPECT_FALSE(fs::exists(models_dir_ / "ggml-large-v3-turbo-q5_0.bin"));
        EXPECT_TRUE(temp_files_below(models_dir_).empty());
    }
}

TEST_F(ModelDownloadTest, AStalledBodyTimesOutAndTheNextAttemptFollowsAfterTwoSeconds) {
    const std::string good = small_.bytes(TURBO);
    Reply stalled;
    stalled.content_type = "application/octet-stream";
    stalled.chunks = {good.substr(0, 100), good.substr(100)};
    stalled.chunk_delay = 10min;  // real time; the server's stop ends it
    serve(TURBO, 0, stalled);
    serve_good(TURBO);
    ModelLog log;
    auto [sender, receiver] = rt::bounded_channel<models::DownloadProgress>(100);
    auto task = start(manager_, TURBO, sender);
    ASSERT_EQ(receiver.recv_blocking_for(20s), (models::DownloadProgress{100, good.size()}));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));  // the wait for the next chunk
    clock_.advance(59s);
    EXPECT_EQ(clock_.sleepers(), 1u);
    clock_.advance(1s);
    ASSERT_TRUE(log.wait_for(
        "warn Model download attempt 1/3 for ggml-large-v3-turbo-q5_0.bin failed: download stalled: no data received for 60s"));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(2s);
    ASSERT_TRUE(finish(task));
    EXPECT_EQ(hub_.request_count(), 2u);
    EXPECT_TRUE(manager_.verify_local(TURBO));
}

TEST_F(ModelDownloadTest, ACoolDownRefusesWithoutAskingTheHubUntilItEnds) {
    serve(TURBO, 0, status_reply(404));
    serve_good(TURBO);
    ASSERT_FALSE(download(TURBO));
    ASSERT_EQ(hub_.request_count(), 1u);
    const std::string prefix = "The " + TURBO_NAME + " speech model failed to download recently. Please wait about ";
    EXPECT_EQ(error_of(download(TURBO)), prefix + "60 seconds and try again.");
    clock_.advance(59500ms);
    EXPECT_EQ(error_of(download(TURBO)), prefix + "1 seconds and try again.");
    EXPECT_EQ(hub_.request_count(), 1u);
    clock_.advance(500ms);
    EXPECT_TRUE(download(TURBO));
    EXPECT_EQ(hub_.request_count(), 2u);
}

TEST_F(ModelDownloadTest, AnInterruptedBundleFetchesOnlyItsMissingFile) {
    const LocalModel unified = LocalModel::parakeet_unified();
    const fs::path bundle = models_dir_ / "parakeet-unified-en-0.6b-int8";
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < 4; ++i) total += small_.file(unified, i).size;
    for (std::size_t i = 0; i < 3; ++i) write_bytes(bundle / small_.file(unified, i).local_name, small_.bytes(unified, i));
    serve_good(unified, 3);
    const std::uint64_t tokens = small_.file(unified, 3).size;

    // The space check asks for the token list alone plus the reserve.
    std::uint64_t available = models::DOWNLOAD_RESERVE_BYTES + tokens - 1;
    models::testing::set_available_space([&](const fs::path &) { return std::optional(available); });
    ModelLog log;
    auto refused = download(unified);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("STORAGE_FULL: Not enough disk space to download the Parakeet Unified (English) speech model."));
    EXPECT_EQ(log.count_prefix("info Model download needs " + std::to_string(models::DOWNLOAD_RESERVE_BYTES + tokens) +
                               " bytes free including reserve; " + std::to_string(available) + " available"),
              1u);
    EXPECT_EQ(hub_.request_count(), 0u);

    available += 1;
    auto [sender, receiver] = rt::bounded_channel<models::DownloadProgress>(100);
    ASSERT_TRUE(finish(start(manager_, unified, sender)));
    std::vector<models::DownloadProgress> seen;
    while (auto p = receiver.try_recv()) seen.push_back(*p);
    std::uint64_t done = 0;
    std::vector<models::DownloadProgress> expected;
    for (std::size_t i = 0; i < 4; ++i) expected.emplace_back(done += small_.file(unified, i).size, total);
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(hub_.request_count(), 1u);
    EXPECT_EQ(hub_.requests()[0].path, path_of(unified, 3));
    EXPECT_TRUE(manager_.verify_local(unified));
    EXPECT_TRUE(temp_files_below(models_dir_).empty());
}

TEST_F(ModelDownloadTest, ACancelInTheBackOffPauseEndsTheDownloadAtOnce) {
    serve(TURBO, 0, status_reply(500));
    rt::CancelFlag flag;
    ModelLog log;
    auto task = start(manager_.with_cancel_flag(flag), TURBO);
    ASSERT_TRUE(log.wait_for("warn Model download attempt 1/3"));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    // The manual clock never moves: only the cancel, announced, ends the pause.
    flag.cancel();
    EXPECT_EQ(error_of(finish(task)), models::CANCELLED_TEXT);
    EXPECT_EQ(hub_.request_count(), 1u);
    EXPECT_EQ(cooldown("ggml-large-v3-turbo-q5_0.bin"), std::nullopt);
    EXPECT_TRUE(temp_files_below(models_dir_).empty());
}

// A cancel in the last attempt ends as cancelled and leaves no cool-down, so
// picking the model again downloads it at once.
TEST_F(ModelDownloadTest, ACancelInTheThirdAttemptLeavesNoCoolDown) {
    const std::string good = small_.bytes(TURBO);
    Reply stalled;
    stalled.content_type = "application/octet-stream";
    stalled.chunks = {good.substr(0, 100), good.substr(100)};
    stalled.chunk_delay = 10min;
    serve(TURBO, 0, status_reply(500));
    serve(TURBO, 0, status_reply(500));
    serve(TURBO, 0, stalled);
    serve_good(TURBO);
    rt::CancelFlag flag;
    ModelLog log;
    auto [sender, receiver] = rt::bounded_channel<models::DownloadProgress>(100);
    auto task = start(manager_.with_cancel_flag(flag), TURBO, sender);
    pass_backoff(log, 1);
    pass_backoff(log, 2);
    ASSERT_EQ(receiver.recv_blocking_for(20s), (models::DownloadProgress{100, good.size()}));
    flag.cancel();
    EXPECT_EQ(error_of(finish(task)), models::CANCELLED_TEXT);
    EXPECT_TRUE(log.wait_for("warn Model download attempt 3/3 for ggml-large-v3-turbo-q5_0.bin failed: Model operation cancelled"));
    EXPECT_EQ(cooldown("ggml-large-v3-turbo-q5_0.bin"), std::nullopt);
    EXPECT_TRUE(temp_files_below(models_dir_).empty());

    EXPECT_TRUE(finish(start(manager_.with_cancel_flag(rt::CancelFlag()), TURBO)));
    EXPECT_EQ(hub_.request_count(), 4u);
    EXPECT_TRUE(manager_.verify_local(TURBO));
}

TEST_F(ModelDownloadTest, AFullDiskStopsAtOnceAndIsReportedOnce) {
    storage::io::reset_no_space_state();
    std::vector<std::string> reports;
    std::mutex reports_mutex;
    storage::io::Telemetry telemetry;
    telemetry.ux_failure = [&](std::string_view kind, std::string_view, const storage::io::Telemetry::Pairs &tags) {
        std::lock_guard lock(reports_mutex);
        reports.push_back(std::string(kind) + "|" + tags.at(0).first + "=" + tags.at(0).second);
    };
    telemetry.breadcrumb = [](std::string_view, std::string_view, const storage::io::Telemetry::Pairs &) {};
    storage::io::set_telemetry(telemetry);
    int writes = 0;
    models::testing::set_write_fault([&](const fs::path &) { ++writes;
        return ENOSPC; });
    serve_good(TURBO);
    ModelLog log;
    auto outcome = download(TURBO);
    storage::io::set_telemetry({});
    EXPECT_EQ(error_of(outcome), "STORAGE_FULL: Not enough disk space to download the " + TURBO_NAME +
                                        " speech model. Free up space and try again.");
    EXPECT_EQ(hub_.request_count(), 1u);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(reports, std::vector<std::string>{"storage.no_space|storage.operation=model_download"});
    EXPECT_EQ(log.count_prefix("info Model download stopped: disk full (Failed to write model data: No space left on "
                               "device (os error 28). Check available disk space.)"),
              1u);
    EXPECT_EQ(log.count_prefix("warn Model download attempt"), 0u);
    EXPECT_EQ(cooldown("ggml-large-v3-turbo-q5_0.bin"), std::nullopt);
    EXPECT_TRUE(temp_files_below(models_dir_).empty());
    storage::io::reset_no_space_state();
}

TEST(ModelDownloadErrors, StatusRetryAfterAndWriteFailuresClassify) {
    using models::DownloadAttemptError;
    const auto in = [](std::chrono::seconds s) {
        char text[64];
        const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + s);
        std::tm parts{};
        gmtime_r(&t, &parts);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        return std::string(text);
    };
    struct Case {
        int status;
        std::optional<std::string> header;
        bool retryable;
        std::optional<std::chrono::seconds> low, high;  // bounds of retry_after
    };
    const std::vector<Case> cases = {
        {503, "5", true, 5s, 5s},
        {503, " +7\t", true, 7s, 7s},
        {503, "99999999999", true, 604800s, 604800s},
        {503, "99999999999999999999999", true, std::nullopt, std::nullopt},  // does not fit 64 bits, not a date
        {503, std::nullopt, true, std::nullopt, std::nullopt},
        {503, "soon", true, std::nullopt, std::nullopt},
        {429, std::nullopt, true, 60s, 60s},
        {429, "soon", true, 60s, 60s},
        {429, "Wed, 21 Oct 2015 07:28:00 GMT", true, 0s, 0s},
        // Dates a clock time cannot hold: the longest wait, or none, never a wrapped one.
        {503, "Fri, 31 Dec 9999 23:59:59 GMT", true, 604800s, 604800s},
        {503, "1 Jan 1000 00:00:00 GMT", true, 0s, 0s},
        {500, in(300s), true, 290s, 300s},
        {503, in(std::chrono::hours(24 * 30)), true, 604800s, 604800s},
        {404, "5", false, std::nullopt, std::nullopt},
        {302, std::nullopt, false, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.header.value_or("-"));
        const auto error = DownloadAttemptError::http(c.status, c.header);
        EXPECT_EQ(error.retryable, c.retryable);
        EXPECT_FALSE(error.disk_full);
        ASSERT_EQ(error.retry_after.has_value(), c.low.has_value());
        if (c.low) {
            EXPECT_GE(*error.retry_after, *c.low);
            EXPECT_LE(*error.retry_after, *c.high);
        }
    }
    EXPECT_EQ(DownloadAttemptError::http(404, std::nullopt).message, "model server returned HTTP 404 Not Found");
    EXPECT_EQ(DownloadAttemptError::http(599, std::nullopt).message, "model server returned HTTP 599 <unknown status code>");

    for (const auto &[error, full] : std::vector<std::pair<int, bool>>{{ENOSPC, true}, {EDQUOT, true}, {EIO, false}}) {
        const auto failure = models::model_write_error(error, "text");
        EXPECT_EQ(failure.disk_full, full);
        EXPECT_EQ(failure.retryable, !full);
        EXPECT_EQ(failure.message, "text");
        EXPECT_FALSE(failure.retry_after);
    }
}

}  // namespace
