// The models folder on real files: presence, full verification, the checks
// around loading, deletion, the sweep of stale download files, the space
// check, the catalogue totals and the manager's creation. Sizes of the
// built-in catalogue are shown with sparse files; digests with the small
// generated catalogue, so nothing here hashes or writes gigabytes.

#include "contracts/transcription.h"
#include "models_fixture.h"
#include "support/log_capture.h"

#include <cerrno>

namespace {

using namespace models_test;

class ModelStoreTest : public ModelsTest {
protected:
    models::ModelManager manager_{models_dir_};
};

TEST_F(ModelStoreTest, CatalogueTotalsAndTheLegacyListWithoutAManager) {
    const auto list = models::legacy_model_list(nullptr);
    ASSERT_EQ(list.size(), 6u);
    const std::vector<std::pair<std::string, double>> expected = {
        {"parakeet-v3", 670},    {"parakeet-unified-en", 663}, {"large-v3-turbo", 574},
        {"distil-large-v3.5", 1519}, {"large-v3", 3095},         {"nemotron-streaming-en", 699},
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].name, expected[i].first);
        EXPECT_EQ(list[i].size_mb, expected[i].second);
        EXPECT_FALSE(list[i].downloaded);
    }
    EXPECT_EQ(list[0].display_name, "Parakeet V3 (Multilingual)");
    EXPECT_EQ(models::total_size(LocalModel::parakeet_v3()), 670'619'706u);
    EXPECT_EQ(models::total_size(LocalModel::parakeet_unified()), 663'183'914u);

    // The bundles' records stand in the order encoder, decoder, features, tokens.
    const auto &unified = models::builtin_catalogue().models[LocalModel::parakeet_unified().value()];
    EXPECT_EQ(unified.bundle_folder, "parakeet-unified-en-0.6b-int8");
    ASSERT_EQ(unified.files.size(), 4u);
    EXPECT_EQ(unified.files[0].remote_name, "onnx_int8/encoder.int8.onnx");
    EXPECT_EQ(unified.files[3].local_name, "vocab.txt");
    EXPECT_EQ(unified.files[3].remote_name, "tokens.txt");
    const auto &v3 = models::builtin_catalogue().models[LocalModel::parakeet_v3().value()];
    EXPECT_EQ(unified.files[2].repository, v3.files[2].repository);
    EXPECT_EQ(unified.files[2].revision, v3.files[2].revision);
}

TEST_F(ModelStoreTest, PresenceIsExactSizeOfEveryFileWithoutHashing) {
    std::size_t hashed = 0;
    models::testing::set_after_hash([&](const fs::path &) { ++hashed; });
    // Sparse files of the built-in sizes: the Turbo file whole, Large v3 one
    // byte short, and a Parakeet V3 bundle missing its token list.
    write_sparse(models_dir_ / "ggml-large-v3-turbo-q5_0.bin", 574'041'195);
    write_sparse(models_dir_ / "ggml-large-v3.bin", 3'095'033'482);
    const fs::path bundle = models_dir_ / "parakeet-tdt-0.6b-v3-int8";
    write_sparse(bundle / "encoder-model.int8.onnx", 652'183'999);
    write_sparse(bundle / "decoder_joint-model.int8.onnx", 18'202'004);
    write_sparse(bundle / "nemo128.onnx", 139'764);

    EXPECT_TRUE(manager_.is_present_local(TURBO));
    EXPECT_FALSE(manager_.is_present_local(LARGE));
    EXPECT_FALSE(manager_.is_present_local(LocalModel::parakeet_v3()));
    write_sparse(bundle / "vocab.txt", 93'939);
    EXPECT_TRUE(manager_.is_present_local(LocalModel::parakeet_v3()));

    const auto list = models::legacy_model_list(&manager_);
    EXPECT_TRUE(list[0].downloaded);   // Parakeet V3
    EXPECT_TRUE(list[2].downloaded);   // Turbo
    EXPECT_FALSE(list[4].downloaded);  // Large v3
    EXPECT_EQ(hashed, 0u);

    // One byte short is refused by size alone, before any hashing.
    write_sparse(models_dir_ / "ggml-large-v3-turbo-q5_0.bin", 574'041'194);
    EXPECT_EQ(manager_.verify_local(TURBO).error(),
              "Model must be a regular file of exactly 574041195 bytes (found 574041194 bytes)");
    EXPECT_EQ(hashed, 0u);
}

// Each case prepares the Turbo file of the small catalogue and names what
// presence and full verification say.
TEST_F(ModelStoreTest, VerificationOfOneFileTable) {
    SmallCatalogue small;
    models::testing::set_catalogue(small.catalogue);
    const fs::path path = models_dir_ / "ggml-large-v3-turbo-q5_0.bin";
    const std::string good = small.bytes(TURBO);
    const std::string digest = small.file(TURBO).sha256;
    std::string changed = good;
    changed[good.size() / 2] ^= 0x01;
    const std::string changed_digest = platform::util::sha256_hex(changed);

    struct Case {
        std::string name;
        std::function<void()> prepare;
        bool present;
        std::optional<std::string> error;  // none: verification passes
        bool logged = false;  // a file that is there but refused says which check refused it
    };
    const std::vector<Case> cases = {
        {"intact", [&] { write_bytes(path, good); }, true, std::nullopt},
        {"one byte changed", [&] { write_bytes(path, changed); }, true,
         "Model SHA-256 mismatch for ggml-large-v3-turbo-q5_0.bin (expected " + digest + ", got " + changed_digest +
             ")",
         true},
        {"one byte long", [&] { write_bytes(path, good + "x"); }, false,
         "Model must be a regular file of exactly " + std::to_string(good.size()) + " bytes (found " +
             std::to_string(good.size() + 1) + " bytes)",
         true},
        {"symbolic link to an intact copy",
         [&] {
             write_bytes(models_dir_ / "elsewhere.bin", good);
             fs::create_symlink(models_dir_ / "elsewhere.bin", path);
         },
         true, std::string(models::NOT_REGULAR_TEXT), true},
        {"a folder", [&] { fs::create_directories(path); }, false, std::string(models::NOT_REGULAR_TEXT), true},
        {"missing", [] {}, false, "No such file or directory (os error 2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models_dir_);
        fs::create_directories(models_dir_);
        c.prepare();
        EXPECT_EQ(manager_.is_present_local(TURBO), c.present);
        test_support::LogCapture log;
        auto verified = manager_.verify_local(TURBO);
        auto for_load = manager_.verify_for_load(TURBO);
        if (c.logged) {
            EXPECT_TRUE(log.has("warn Model file ggml-large-v3-turbo-q5_0.bin refused: " + *c.error));
        } else {
            std::lock_guard lock(log.lock);
            for (const auto &line : log.lines) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
        }
        if (c.error) {
            EXPECT_EQ(error_of(verified), *c.error);
            EXPECT_EQ(error_of(for_load), *c.error);
        } else {
            EXPECT_TRUE(verified);
            ASSERT_TRUE(for_load);
            ASSERT_EQ(for_load->size(), 1u);
            EXPECT_EQ((*for_load)[0].path, path);
        }
    }
}

TEST_F(ModelStoreTest, BundleVerificationStopsAtItsFirstBadFileInCatalogueOrder) {
    SmallCatalogue small;
    models::testing::set_catalogue(small.catalogue);
    const LocalModel unified = LocalModel::parakeet_unified();
    const fs::path bundle = models_dir_ / "parakeet-unified-en-0.6b-int8";
    for (std::size_t i = 0; i < 4; ++i) write_bytes(bundle / small.file(unified, i).local_name, small.bytes(unified, i));
    auto artifacts = manager_.verify_for_load(unified);
    ASSERT_TRUE(artifacts) << artifacts.error();
    ASSERT_EQ(artifacts->size(), 4u);
    EXPECT_EQ((*artifacts)[3].path, bundle / "vocab.txt");

    // A wrong decoder and a missing token list: the decoder is named.
    write_bytes(bundle / "decoder_joint-model.int8.onnx", std::string(small.file(unified, 1).size, 'x'));
    fs::remove(bundle / "vocab.txt");
    EXPECT_TRUE(manager_.verify_local(unified).error().starts_with("Model SHA-256 mismatch for decoder_joint-model.int8.onnx"));
    EXPECT_FALSE(manager_.is_present_local(unified));
}

TEST_F(ModelStoreTest, AFileChangedWhileHashedOrWhileLoadedIsRefused) {
    SmallCatalogue small;
    models::testing::set_catalogue(small.catalogue);
    const fs::path path = models_dir_ / "ggml-large-v3-turbo-q5_0.bin";
    write_bytes(path, small.bytes(TURBO));

    // Swapped for an identical copy between the hash and the second look.
    models::testing::set_after_hash([&](const fs::path &hashed) {
        write_bytes(models_dir_ / "swap.bin", small.bytes(TURBO));
        fs::rename(models_dir_ / "swap.bin", hashed);
    });
    EXPECT_EQ(error_of(manager_.verify_local(TURBO)), models::CHANGED_WHILE_HASHING_TEXT);
    models::testing::set_after_hash(nullptr);

    // Unchanged while the engine read it: passes, with a second full hash.
    auto artifacts = manager_.verify_for_load(TURBO);
    ASSERT_TRUE(artifacts);
    EXPECT_TRUE(manager_.verify_load_unchanged(TURBO, *artifacts));

    // Replaced by identical bytes while loading: still refused.
    write_bytes(models_dir_ / "swap.bin", small.bytes(TURBO));
    fs::rename(models_dir_ / "swap.bin", path);
    EXPECT_EQ(error_of(manager_.verify_load_unchanged(TURBO, *artifacts)), models::CHANGED_WHILE_LOADING_TEXT);
    // Gone while loading: the file system's own text.
    fs::remove(path);
    EXPECT_EQ(error_of(manager_.verify_load_unchanged(TURBO, *artifacts)), "No such file or directory (os error 2)");
}

TEST_F(ModelStoreTest, DeletingRemovesWhatIsThereAndIsSilentForAbsentFiles) {
    ModelLog log;
    for (LocalModel model : models::catalogue_order()) EXPECT_TRUE(manager_.delete_local(model));
    EXPECT_TRUE(log.lines().empty());

    write_sparse(models_dir_ / "ggml-large-v3.bin", 10);
    write_sparse(models_dir_ / "nemotron-speech-streaming-en-0.6b.q8_0.gguf", 10);
    write_sparse(models_dir_ / "parakeet-tdt-0.6b-v3-int8" / "vocab.txt", 10);
    write_sparse(models_dir_ / "ggml-large-v3.tmp-0123", 10);  // left for the sweep
    EXPECT_TRUE(manager_.delete_local(LARGE));
    EXPECT_TRUE(manager_.delete_local(LocalModel::nemotron()));
    EXPECT_TRUE(manager_.delete_local(LocalModel::parakeet_v3()));
    EXPECT_EQ(names_in(models_dir_), std::vector<std::string>{"ggml-large-v3.tmp-0123"});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info Deleted model: \"" + (models_dir_ / "ggml-large-v3.bin").string() + "\"",
                               "info Deleted model bundle: \"" + (models_dir_ / "parakeet-tdt-0.6b-v3-int8").string() + "\"",
                           }));
}

TEST_F(ModelStoreTest, TemporaryNamesAndTheStartUpSweep) {
    const std::string name = models::unique_temp_path("/m/encoder-model.int8.onnx").filename().string();
    ASSERT_EQ(name.size(), std::string("encoder-model.int8.tmp-").size() + 32);
    EXPECT_TRUE(name.starts_with("encoder-model.int8.tmp-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 23), std::string::npos);
    EXPECT_NE(models::unique_temp_path("/m/a.bin"), models::unique_temp_path("/m/a.bin"));

    const auto now = std::chrono::system_clock::now();
    const auto old = now - std::chrono::hours(25);
    const auto recent = now - std::chrono::hours(23);
    const fs::path bundle = models_dir_ / "parakeet-unified-en-0.6b-int8";
    struct Entry {
        fs::path path;
        std::chrono::system_clock::time_point modified;
        bool kept;
    };
    const std::vector<Entry> entries = {
        {models_dir_ / ("ggml-large-v3.tmp-" + std::string(32, 'a')), old, false},
        {models_dir_ / ("ggml-large-v3.tmp-" + std::string(32, 'b')), recent, true},
        {models_dir_ / "other.tmpfile", old, false},  // any extension beginning with "tmp"
        {models_dir_ / ".tmp", old, true},            // no extension at all
        {models_dir_ / "notes.tm", old, true},
        {models_dir_ / "ggml-large-v3.bin", old, true},
        {bundle / ("vocab.tmp-" + std::string(32, 'c')), old, false},
    };
    for (const auto &e : entries) {
        write_bytes(e.path, "x");
        set_mtime(e.path, e.modified);
    }
    ModelLog log;
    auto manager = models::ModelManager::create();
    ASSERT_TRUE(manager) << manager.error();
    EXPECT_EQ(manager->models_dir(), models_dir_);
    EXPECT_FALSE(manager->cancel_flag());
    for (const auto &e : entries) EXPECT_EQ(fs::exists(e.path), e.kept) << e.path;
    struct stat status {};
    ASSERT_EQ(::stat(models_dir_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info Models directory: \"" + models_dir_.string() + "\""});
}

TEST_F(ModelStoreTest, CreationRefusesALinkedModelsFolderAndTouchesNothing) {
    const fs::path real = sandbox_.root() / "real-models";
    fs::create_directories(real);
    write_bytes(real / ("x.tmp-" + std::string(32, 'a')), "x");
    set_mtime(real / ("x.tmp-" + std::string(32, 'a')), std::chrono::system_clock::now() - std::chrono::hours(48));
    fs::create_directories(models_dir_.parent_path());
    fs::create_directory_symlink(real, models_dir_);
    auto manager = models::ModelManager::create();
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error(), storage::io::SYMLINK_DIR_TEXT);
    EXPECT_EQ(names_in(real).size(), 1u);
}

TEST_F(ModelStoreTest, SpaceCheckTable) {
    constexpr std::uint64_t MiB = 1'048'576;
    std::size_t queries = 0;
    std::optional<std::uint64_t> free_bytes;
    models::testing::set_available_space([&](const fs::path &) {
        ++queries;
        return free_bytes;
    });
    struct Case {
        std::uint64_t needed;
        std::optional<std::uint64_t> available;
        std::optional<std::string> error;
    };
    const std::string prefix = "STORAGE_FULL: Not enough disk space to download the Test speech model. It needs about ";
    const std::vector<Case> cases = {
        {574'041'195, 500 * MiB, prefix + "804 MB free and 500 MB is available. Free up space and try again."},
        {3'095'033'483, 2048 * MiB, prefix + "3.1 GB free and 2.0 GB is available. Free up space and try again."},
        {1, 256 * MiB, prefix + "257 MB free and 256 MB is available. Free up space and try again."},
        {1, 256 * MiB + 1, std::nullopt},                 // exactly the reserve and the byte
        {574'041'195, std::nullopt, std::nullopt},        // no answer: no check is possible
        {UINT64_MAX, UINT64_MAX, std::nullopt},           // the sum saturates
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.needed);
        free_bytes = c.available;
        auto checked = models::ensure_space_for_download(models_dir_, c.needed, "Test");
        if (c.error)
            EXPECT_EQ(error_of(checked), *c.error);
        else
            EXPECT_TRUE(checked);
    }
    // Nothing to fetch asks nothing of the disk.
    queries = 0;
    EXPECT_TRUE(models::ensure_space_for_download(models_dir_, 0, "Test"));
    EXPECT_EQ(queries, 0u);
}

}  // namespace
