// Model store throughput: full verification of a Large v3 Turbo sized file
// (574,041,195 bytes) read from the page cache, a download of a file that
// size from a loopback hub (hashing while streaming, progress offered to a
// channel nobody drains), and how long a cancel takes to end a download
// whose body has stalled. Prints its figures; not a test.
//
//   model_store_bench [folder]   (default: a new folder under /tmp)
#include "cli/options.h"
#include "platform/runtime/runtime.h"
#include "platform/util/crypto.h"
#include "transcription/models.h"

#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace models = transcription::models;
namespace rt = platform::runtime;
using Clock = std::chrono::steady_clock;

// Not a whole number of 1 MiB blocks: 547 full ones and a last piece of 470,123 bytes.
constexpr std::uint64_t SIZE = 574'041'195;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Random-looking bytes, written once; returns their SHA-256.
std::string make_file(const fs::path &path) {
    std::string block(1 << 20, '\0');
    // The fixed seed gives the same bytes, and so the same digest, on each run.
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < block.size(); i += 8) {
        const auto v = random();
        std::memcpy(block.data() + i, &v, 8);
    }
    platform::util::Sha256 hasher;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::uint64_t written = 0;
    for (std::uint64_t n = 0; written < SIZE; ++n) {
        // The random block is generated once and reused; its first two bytes carry the block
        // number so that blocks differ. Block 300, for example, starts with the bytes 44 and 1.
        // Two bytes tell 65,536 blocks apart, far more than the 548 written here.
        block[0] = static_cast<char>(n);
        block[1] = static_cast<char>(n >> 8);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), SIZE - written));
        // Hashing the very bytes that are written gives the digest without reading the file back.
        // Verification and the catalogue entry below both depend on it.
        hasher.update(std::string_view(block.data(), take));
        if (::write(fd, block.data(), take) != static_cast<ssize_t>(take)) std::abort();
        written += take;
    }
    ::close(fd);
    return hasher.finish_hex();
}

}  // namespace

int main(int argc, char **argv) {
    std::string given;
    tools::cli::Options options("model_store_bench",
                                "Verification and download throughput of a Large v3 Turbo sized model file from a "
                                "loopback hub,\nand how long a cancel takes to end a download.");
    options.argument("FOLDER", "where the files go (default: a new temporary folder)", given);
    if (const auto end = options.parse(argc, argv)) return *end;
    fs::path folder;
    if (!given.empty()) {
        folder = given;
        fs::create_directories(folder);
    } else {
        std::string pattern = (fs::temp_directory_path() / "model-store-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        folder = pattern;
    }
    const fs::path source = folder / "source.bin";
    std::printf("writing a %llu-byte file…\n", static_cast<unsigned long long>(SIZE));
    const std::string digest = make_file(source);

    // Verification from the page cache (the first pass warms it).
    (void)models::ModelManager::verify_file_with_cache(source, SIZE, digest, "source.bin");
    // Starts far above any real pass, so the first measurement replaces it; the fastest of three
    // is least disturbed by other load.
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        auto verified = models::ModelManager::verify_file_with_cache(source, SIZE, digest, "source.bin");
        if (!verified) {
            std::printf("verification failed: %s\n", verified.error().c_str());
            return 1;
        }
        best = std::min(best, seconds_since(start));
    }
    // Decimal gigabytes: a best pass of 0.5 s would print 1.15 GB/s.
    std::printf("verification: %.2f GB/s (best of 3, %.3f s)\n", SIZE / best / 1e9, best);

    // A loopback hub serving the file, and one that stalls after 1 MiB.
    httplib::Server server;
    server.Get(".*", [&](const httplib::Request &request, httplib::Response &response) {
        const bool stall = request.path.find("stall") != std::string::npos;
        // The descriptor is shared by the content provider and the release callback, which closes
        // it when the response is over. Each request opens its own.
        auto fd = std::make_shared<int>(::open(source.c_str(), O_RDONLY));
        response.set_content_provider(
            SIZE, "application/octet-stream",
            [fd, stall](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                // The first MiB is served normally, so the client sees a body that has begun.
                // After that each call sends nothing and reports success while the socket is
                // writable, so the server keeps asking at the same offset; once the client has
                // gone, the false result ends the response.
                if (stall && offset >= (1u << 20)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return sink.is_writable();
                }
                // One buffer per server thread, reused between calls, so requests served at the
                // same time do not overwrite each other's data.
                static thread_local std::string buffer(1 << 20, '\0');
                const std::size_t take = std::min(length, buffer.size());
                // pread takes the offset from the server and leaves no file position to keep in
                // step. A short read is fine, as the next call continues from the new offset; end
                // of file or an error returns false and ends the response.
                const ssize_t got = ::pread(*fd, buffer.data(), take, static_cast<off_t>(offset));
                return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
            },
            [fd](bool) { ::close(*fd); });
    });
    // Binding comes before the serving thread starts because the hub address below needs the port
    // the system picked.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    models::Catalogue catalogue = models::builtin_catalogue();
    auto &turbo = catalogue.models[models::LocalModel::whisper(models::WhisperModel::LargeV3Turbo).value()].files[0];
    // The generated file stands in for the real model, so the entry must carry its digest for the
    // download to pass its hash check.
    turbo.sha256 = digest;
    auto &nemotron = catalogue.models[models::LocalModel::nemotron().value()].files[0];
    // Copied after the digest is set, so both entries describe the same file. Only the names
    // differ, and "stall" in the requested path is what selects the stalling branch of the
    // handler.
    nemotron = turbo;
    nemotron.local_name = "stall.bin";
    nemotron.remote_name = "stall.bin";
    models::testing::set_catalogue(catalogue);
    models::testing::set_hub(models::testing::Hub{"http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt});
    // Returns no figure for free space, so the result does not depend on the disk of the machine.
    models::testing::set_available_space([](const fs::path &) { return std::optional<std::uint64_t>(); });

    rt::Runtime runtime(rt::Runtime::Options{4, 2});
    const models::ModelManager manager(folder / "models");
    {
        // The receiver is left unread until the download has ended, so the channel can fill up;
        // the timing then shows that a full channel does not hold the download back.
        auto [sender, receiver] = rt::bounded_channel<models::DownloadProgress>(100);
        const auto start = Clock::now();
        auto outcome = rt::spawn(runtime, [&, sender = sender]() {
                           return manager.download_local(runtime, models::LocalModel::whisper(models::WhisperModel::LargeV3Turbo),
                                                         sender);
                       }).join_blocking();
        const double took = seconds_since(start);
        // Two results are nested: the outer one tells whether the task itself ran through, the
        // inner one whether the download succeeded. The message is taken from whichever failed.
        if (!outcome || !*outcome) {
            std::printf("download failed: %s\n", outcome ? outcome->error().c_str() : outcome.error().c_str());
            return 1;
        }
        std::size_t queued = 0;
        while (receiver.try_recv()) ++queued;
        // Decimal megabytes: a download that took 2 s would print 287 MB/s.
        std::printf("download: %.0f MB/s (%.3f s, hashed while streaming; %zu progress offers kept by an undrained "
                    "channel of 100, the rest dropped)\n",
                    SIZE / took / 1e6, took, queued);
    }
    {
        rt::CancelFlag flag;
        const auto cancelling = manager.with_cancel_flag(flag);
        auto [sender, receiver] = rt::bounded_channel<models::DownloadProgress>(100);
        // The task refers to `cancelling` and `runtime` by reference, so it has to be joined
        // before this block ends.
        auto task = rt::spawn(runtime, [&, sender = sender]() {
            return cancelling.download_local(runtime, models::LocalModel::nemotron(), sender);
        });
        (void)receiver.recv_blocking();  // the body has started
        // Gives the transfer time to use up the first MiB and reach the stalled stretch, so that
        // the cancel meets a body that delivers nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The clock starts right before the cancel, which keeps the transfer and the pause above
        // out of the figure.
        const auto start = Clock::now();
        flag.cancel();
        auto outcome = task.join_blocking();
        // A download error is the expected outcome here and its text is printed. A finished
        // download or a failed task prints "not cancelled".
        std::printf("cancel of a stalled download: ended after %.1f ms (%s)\n", seconds_since(start) * 1e3,
                    outcome && !*outcome ? outcome->error().c_str() : "not cancelled");
    }
    // Stopping comes first: the serving thread returns from listen_after_bind only then, and
    // joining it earlier would wait forever.
    server.stop();
    serving.join();
    models::testing::reset();
    fs::remove_all(folder);
    return 0;
}
