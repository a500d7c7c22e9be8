// The C interface's versioned records read into the engine's configuration:
// which fields a short `struct_size` reaches, which values replace a default,
// and that nothing past `struct_size` is ever read (a record laid against an
// unreadable page). Also the status mapping of `guarded`.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "records.h"
#include "status.h"

namespace {

using namespace tessaro;

// Two pages, the second unreadable: `place` copies a record's first `size`
// bytes so that they end exactly at the first page's end.
class GuardedPage {
public:
    GuardedPage() {
        // The page size is asked of the system at run time because mprotect changes access in
        // whole pages only, so the border between the readable and the unreadable half has to fall
        // on a page boundary.
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<unsigned char*>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // With PROT_NONE a read of even one byte beyond the first page faults and ends the test
        // process, so an overread cannot go unnoticed by picking up harmless zeros.
        mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardedPage() { munmap(base_, 2 * page_); }
    // Each object owns its mapping; a copy would hold the same base_ and unmap the same range a
    // second time.
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    // The returned pointer is good until the next `place` on this object, which writes over the
    // same bytes, or until the object is destroyed. `size` may be smaller than the record but not
    // larger, since memcpy reads that many bytes from it. With size 24 the copy starts 24 bytes
    // before the border, and what would be byte 24 of the record is already unreadable.
    template <class Record>
    const Record* place(const Record& record, size_t size) {
        unsigned char* at = base_ + page_ - size;
        std::memcpy(at, &record, size);
        return reinterpret_cast<const Record*>(at);
    }

private:
    size_t page_ = 0;
    unsigned char* base_ = nullptr;
};

// Converts twice, first a null config and then one whose five attached records hold nothing but
// their struct_size. Both passes must agree except in the two batching times, which separates
// fields where zero means unset from fields where zero is a value.
TEST(CapiRecords, ConfigDefaultsWithoutRecordsAndWithZeroFilledOnes) {
    const asr::RecognizerConfig defaults;
    for (const bool zero_filled : {false, true}) {
        SCOPED_TRACE(zero_filled);
        tessaro_asr_decoder_config decoder{};
        tessaro_asr_vad_config vad{};
        tessaro_asr_endpointing_config endpointing{};
        tessaro_asr_diarization_config diarization{};
        tessaro_asr_batching_config batching{};
        tessaro_asr_config config{};
        config.struct_size = sizeof config;
        if (zero_filled) {
            // Zero numbers keep the defaults; only the copied fields change.
            decoder.struct_size = sizeof decoder;
            decoder.first_value = 0;
            vad.struct_size = sizeof vad;
            endpointing.struct_size = sizeof endpointing;
            diarization.struct_size = sizeof diarization;
            batching.struct_size = sizeof batching;
            config.decoder = &decoder;
            config.vad = &vad;
            config.endpointing = &endpointing;
            config.diarization = &diarization;
            config.batching = &batching;
        }
        // In the zero-filled pass the backend, model and streaming pointers stay null, so the
        // values below also show what a record missing from a present config gives.
        const auto c = capi::recognizer_config_from(zero_filled ? &config : nullptr);
        EXPECT_EQ(c.device_index, defaults.device_index);
        EXPECT_EQ(c.streaming.chunk_seconds, 0.16f);
        EXPECT_EQ(c.streaming.right_context, 1);
        EXPECT_EQ(c.decoder.beam_size, 32);
        EXPECT_EQ(c.decoder.beam_size_token, 16);
        EXPECT_EQ(c.decoder.beam_lm_weight, 20.0);
        EXPECT_EQ(c.decoder.beam_threshold, 10.0);
        EXPECT_EQ(c.vad.masker.speech_threshold, 0.5f);
        EXPECT_EQ(c.vad.masker.silence_threshold, 0.3f);
        EXPECT_EQ(c.endpointing.silence_ms, 800.0f);
        EXPECT_EQ(c.diarization.geometry.chunk_len, 20);
        EXPECT_EQ(c.diarization.geometry.spkcache_len, 160);
        EXPECT_EQ(c.diarization.geometry.chunk_left_context, 0);
        // Zero falls under two rules within one record: max_batch and state_slots treat it as
        // unset and stay at 1024 and 16, while the two waiting times take it as a real setting.
        EXPECT_EQ(c.batching.max_batch, 1024);
        EXPECT_EQ(c.batching.max_wait_us, zero_filled ? 0 : 5000);  // >= 0 applies
        EXPECT_EQ(c.batching.cohort_window_us, zero_filled ? 0 : 20000);
        EXPECT_EQ(c.batching.state_slots, 16);
        EXPECT_TRUE(c.verbose);
    }
}

TEST(CapiRecords, ConfigFieldsApplyByTheirRule) {
    tessaro_asr_backend_config backend{sizeof(tessaro_asr_backend_config), -1, {}};
    tessaro_asr_model_config model{sizeof(tessaro_asr_model_config), "/m.gguf", "shown"};
    tessaro_asr_streaming_config streaming{sizeof(tessaro_asr_streaming_config), 0.56f, 0.0f, 0.0f, 6};
    tessaro_asr_decoder_config decoder{};
    decoder.struct_size = sizeof decoder;
    decoder.type = 0;
    decoder.lm_path = "/lm.bin";  // selects the beam decoder whatever `type` says
    // first_size feeds beam_size and second_size feeds beam_size_token: -3 is refused, so 32
    // stays, and 4 replaces 16.
    decoder.first_size = -3;
    decoder.second_size = 4;
    decoder.second_value = -0.5;  // copied
    tessaro_asr_vad_config vad{};
    vad.struct_size = sizeof vad;
    vad.model_path = "/vad.gguf";
    vad.enabled = 1;
    vad.speech_threshold = 0.0f;
    vad.silence_threshold = 0.2f;
    tessaro_asr_endpointing_config endpointing{sizeof(tessaro_asr_endpointing_config), 1, 1, {}, 1200};
    tessaro_asr_postprocessing_config post{sizeof(tessaro_asr_postprocessing_config), nullptr, "/itn", "/pnc.gguf"};
    tessaro_asr_diarization_config diar{sizeof(tessaro_asr_diarization_config), "/d.gguf", -1, 4, 0, 40, 0, 20};
    tessaro_asr_batching_config batching{sizeof(tessaro_asr_batching_config), 1, {}, 0, 0, 64, -1, 4};
    const tessaro_asr_config config{sizeof(tessaro_asr_config), &backend, &model, &streaming, &decoder, &vad,
                                    &endpointing, &post, &diar, &batching};

    const auto c = capi::recognizer_config_from(&config);
    EXPECT_EQ(c.device_index, -1);
    EXPECT_EQ(c.model.path, "/m.gguf");
    EXPECT_EQ(c.model.name, "shown");
    EXPECT_EQ(c.streaming.chunk_seconds, 0.56f);
    // Zero is a setting here, not a gap: the padding becomes 0 although its default is 1.92, the
    // value the short-record test sees.
    EXPECT_EQ(c.streaming.left_padding_seconds, 0.0f);
    EXPECT_EQ(c.streaming.right_context, 6);
    EXPECT_EQ(c.decoder.type, 1);
    EXPECT_EQ(c.decoder.beam_size, 32);
    EXPECT_EQ(c.decoder.beam_size_token, 4);
    EXPECT_EQ(c.decoder.beam_word_score, -0.5);
    EXPECT_EQ(c.vad.model_path, "/vad.gguf");
    EXPECT_TRUE(c.vad.masker.enabled);
    EXPECT_EQ(c.vad.masker.speech_threshold, 0.5f);
    EXPECT_EQ(c.vad.masker.silence_threshold, 0.2f);
    EXPECT_TRUE(c.endpointing.enabled);
    EXPECT_TRUE(c.endpointing.vad_based);
    EXPECT_EQ(c.endpointing.silence_ms, 1200.0f);
    // The null profanity path arrives as an empty string; building a std::string straight from a
    // null pointer would be undefined.
    EXPECT_EQ(c.postprocessing.profanity_list_path, "");
    EXPECT_EQ(c.postprocessing.itn_model_dir, "/itn");
    EXPECT_EQ(c.postprocessing.pnc_model_path, "/pnc.gguf");
    EXPECT_EQ(c.diarization.model_path, "/d.gguf");
    EXPECT_EQ(c.diarization.geometry.chunk_len, 20);           // -1 keeps
    EXPECT_EQ(c.diarization.geometry.chunk_right_context, 4);  // > 0 applies
    EXPECT_EQ(c.diarization.geometry.chunk_left_context, 0);   // >= 0 applies
    EXPECT_EQ(c.diarization.geometry.fifo_len, 40);
    EXPECT_EQ(c.diarization.geometry.spkcache_len, 160);  // 0 keeps
    EXPECT_EQ(c.diarization.geometry.spkcache_update_period, 20);
    EXPECT_TRUE(c.batching.enabled);
    EXPECT_EQ(c.batching.max_batch, 1024);  // 0 keeps
    EXPECT_EQ(c.batching.max_wait_us, 0);   // 0 applies
    EXPECT_EQ(c.batching.queue_capacity, 64);
    EXPECT_EQ(c.batching.cohort_window_us, 20000);  // negative keeps
    EXPECT_EQ(c.batching.state_slots, 4);

    // config holds the address of decoder, so editing the local record is enough to change what
    // the next conversion reads. The path has to go first, because while it is set the type below
    // has no say.
    decoder.lm_path = nullptr;
    // Of the values tried, 1 alone selects the beam decoder; 0, 2 and -1 all come out as 0. The
    // first entry is spelled std::pair so that the element type of the braced list can be deduced,
    // and the others convert to it.
    for (const auto& [type, expected] : {std::pair{1, 1}, {0, 0}, {2, 0}, {-1, 0}}) {
        decoder.type = type;
        EXPECT_EQ(capi::recognizer_config_from(&config).decoder.type, expected) << type;
    }
}

// Records cut short and laid against an unreadable page: fields beyond
// `struct_size`, including one cut in its middle, keep their defaults and
// are never touched.
TEST(CapiRecords, ShortRecordsReadNothingPastTheirSize) {
    // One guard per record, because the top record and the two it points to must be readable
    // during the same conversion, and a second `place` on one object would overwrite the first
    // copy.
    GuardedPage top_page, model_page, streaming_page, options_page;

    // Sixteen bytes hold struct_size and the path pointer. The name pointer would start right at
    // the unreadable page, so fetching it would fault.
    tessaro_asr_model_config model{16, "/m.gguf", "never read"};
    // Ends inside left_padding_seconds.
    tessaro_asr_streaming_config streaming{14, 0.56f, 0.5f, 0.5f, 6};
    tessaro_asr_config full{};
    full.model = model_page.place(model, 16);
    full.streaming = streaming_page.place(streaming, 14);
    // The top record covers the model pointer only.
    full.struct_size = 24;
    const auto c = capi::recognizer_config_from(top_page.place(full, 24));
    EXPECT_EQ(c.model.path, "/m.gguf");
    EXPECT_EQ(c.model.name, "");
    // The streaming pointer is set in the record but occupies bytes 24 to 31, past the 24 given,
    // so the default chunk length stays.
    EXPECT_EQ(c.streaming.chunk_seconds, 0.16f);

    // Eight more bytes bring the streaming pointer in. The page can be written again because c is
    // a finished value and no longer needs the earlier copy.
    full.struct_size = 32;
    const auto c2 = capi::recognizer_config_from(top_page.place(full, 32));
    EXPECT_EQ(c2.streaming.chunk_seconds, 0.56f);
    // chunk_seconds occupies bytes 8 to 11 and is taken. left_padding_seconds would end at byte
    // 16, two past the 14 given, so it is left out whole.
    EXPECT_EQ(c2.streaming.left_padding_seconds, 1.92f);

    const char* phrases[] = {"alpha", nullptr};
    // The null second phrase still counts: it is expected below as an empty string, so the
    // converted list keeps both places.
    const tessaro_asr_speech_context context{32, phrases, 2, 2.5f, {}};
    tessaro_asr_recognition_options o{};
    o.language_code = "de";
    o.enable_automatic_punctuation = 1;
    o.speech_contexts = &context;
    o.speech_context_count = 1;
    o.max_alternatives = 3;
    o.enable_speaker_diarization = 1;
    o.extra_int = 5;
    struct Case {
        size_t size;
        std::string language;
        bool punctuation;
        size_t contexts;
        int32_t alternatives;
        bool speakers;
        int32_t extra;
    };
    // The sizes step across the ends of fields. At 20 the language pointer is cut, at 24 it is
    // whole; 56 brings in the contexts, 60 max_alternatives, and a single byte more, 61, the
    // speaker flag. Until a size reaches them the fields show their defaults, such as 8 for
    // extra_int, which turns to 5 at 72.
    for (const Case& k : {Case{0, "", false, 0, 1, false, 8}, Case{20, "", false, 0, 1, false, 8},
                          Case{24, "de", false, 0, 1, false, 8}, Case{48, "de", true, 0, 1, false, 8},
                          Case{56, "de", true, 1, 1, false, 8}, Case{60, "de", true, 1, 3, false, 8},
                          Case{61, "de", true, 1, 3, true, 8}, Case{72, "de", true, 1, 3, true, 5}}) {
        SCOPED_TRACE(k.size);
        o.struct_size = k.size;
        // At least 8 bytes are placed even for size 0, because struct_size itself must be readable
        // before the converter can know that nothing follows it.
        const auto r = capi::request_options_from(options_page.place(o, std::max<size_t>(k.size, 8)));
        EXPECT_EQ(r.language, k.language);
        EXPECT_EQ(r.options.enable_automatic_punctuation, k.punctuation);
        ASSERT_EQ(r.options.speech_contexts.size(), k.contexts);
        EXPECT_EQ(r.options.max_alternatives, k.alternatives);
        EXPECT_EQ(r.options.enable_speaker_diarization, k.speakers);
        EXPECT_EQ(r.options.extra_int, k.extra);
        EXPECT_TRUE(r.options.language_code.empty());  // the language travels on its own
        if (k.contexts == 1) {
            EXPECT_EQ(r.options.speech_contexts[0].phrases, (std::vector<std::string>{"alpha", ""}));
            EXPECT_EQ(r.options.speech_contexts[0].boost, 2.5f);
        }
    }
}

TEST(CapiRecords, OptionsFieldsApplyByTheirRule) {
    auto o = tessaro_asr_recognition_options{};
    o.struct_size = sizeof o;
    o.reserved_24 = 1;  // not a field
    o.enable_word_time_offsets = 1;
    o.verbatim = 1;
    o.profanity_filter = 1;
    o.endpoint_silence_ms = 500;
    // The first context claims three phrases without an array and must not be walked; the second
    // claims none. Both still arrive, and the second keeps its boost.
    const tessaro_asr_speech_context contexts[] = {{32, nullptr, 3, 1.5f, {}}, {32, nullptr, 0, 4.0f, {}}};
    o.speech_contexts = contexts;
    o.speech_context_count = 2;
    auto r = capi::request_options_from(&o);
    EXPECT_TRUE(r.options.enable_word_time_offsets);
    EXPECT_FALSE(r.options.enable_automatic_punctuation);
    EXPECT_TRUE(r.options.verbatim);
    EXPECT_TRUE(r.options.profanity_filter);
    EXPECT_EQ(r.options.endpoint_silence_ms, 500.0f);
    ASSERT_EQ(r.options.speech_contexts.size(), 2u);  // empty contexts still count
    EXPECT_TRUE(r.options.speech_contexts[0].phrases.empty());
    EXPECT_EQ(r.options.speech_contexts[1].boost, 4.0f);

    // Counts below one are raised to one: 0 and -2 both give 1, while 3 passes through.
    for (const auto& [given, expected] : {std::pair{0, 1}, {1, 1}, {-2, 1}, {3, 3}}) {
        o.max_alternatives = given;
        EXPECT_EQ(capi::request_options_from(&o).options.max_alternatives, expected) << given;
    }
    // Zero means unset for this field and reaches the engine's options as -1, whereas the 500
    // above was handed on unchanged.
    o.endpoint_silence_ms = 0;
    EXPECT_EQ(capi::request_options_from(&o).options.endpoint_silence_ms, -1.0f);
    o.speech_contexts = nullptr;  // a count without an array adds nothing
    EXPECT_TRUE(capi::request_options_from(&o).options.speech_contexts.empty());
    EXPECT_EQ(capi::request_options_from(nullptr).options.max_alternatives, 1);
}

TEST(CapiRecords, DiarizationRecords) {
    tessaro_diar_model_config m{};
    m.struct_size = sizeof m;
    m.model_path = "/d.gguf";
    m.device_index = -1;
    auto g = capi::diar_geometry_from(&m);
    EXPECT_EQ(g.spkcache_len, 160);
    EXPECT_EQ(g.fifo_len, 80);
    EXPECT_EQ(capi::diar_device_index_from(&m), -1);

    m.geometry_preset = "offline";
    m.chunk_len = 12;
    m.chunk_left_context = 0;
    m.chunk_right_context = 0;
    // The preset supplies the base and the record's numbers go over it: chunk_len 12 replaces the
    // preset's value, chunk_right_context 0 leaves the preset's in place, and chunk_left_context 0
    // counts as a value.
    g = capi::diar_geometry_from(&m);
    const auto offline = asr::DiarGeometry::preset("offline");
    EXPECT_EQ(g.spkcache_len, offline.spkcache_len);
    EXPECT_EQ(g.chunk_len, 12);
    EXPECT_EQ(g.chunk_right_context, offline.chunk_right_context);
    EXPECT_EQ(g.chunk_left_context, 0);
    m.geometry_preset = "neither";
    EXPECT_THROW(capi::diar_geometry_from(&m), std::invalid_argument);

    // The preset name "neither" and chunk_len 12 are still in the struct, yet both lie past byte
    // 20: the call that has just thrown now succeeds, and chunk_len is back at the default 20.
    m.struct_size = 20;  // device only; the rest past the size is ignored
    EXPECT_EQ(capi::diar_geometry_from(&m).chunk_len, 20);
    EXPECT_EQ(capi::diar_device_index_from(&m), -1);

    GuardedPage page;
    // The zero end threshold and the negative end padding count as unset and give 0.561 and 0.079;
    // the positive numbers replace their defaults.
    tessaro_diar_segmentation_config s{sizeof(tessaro_diar_segmentation_config), 0.7f, 0.0f, 0.5, -1.0, 0.1, 0.2};
    auto cfg = capi::segmentation_from(&s);
    EXPECT_EQ(cfg.start_threshold, 0.7f);
    EXPECT_EQ(cfg.end_threshold, 0.561f);
    EXPECT_EQ(cfg.start_padding, 0.5);
    EXPECT_EQ(cfg.end_padding, 0.079);
    EXPECT_EQ(cfg.merge_gap, 0.1);     // matched by name, not position
    EXPECT_EQ(cfg.min_duration, 0.2);
    // Twelve bytes cover struct_size and start_threshold only, so start_padding falls back from
    // the record's 0.5 to 0.229.
    s.struct_size = 12;
    cfg = capi::segmentation_from(page.place(s, 12));
    EXPECT_EQ(cfg.start_threshold, 0.7f);
    EXPECT_EQ(cfg.start_padding, 0.229);
    EXPECT_EQ(capi::segmentation_from(nullptr).min_duration, 0.511);
}

// Each body runs inside `guarded`, which turns whatever it throws into a status and stores the
// text that last_error then returns, so the status has to be checked before the text.
TEST(CapiStatus, ExceptionsBecomeStatusesAndText) {
    struct Case {
        std::function<int()> body;
        int status;
        const char* text;
    };
    // std::invalid_argument is itself a std::logic_error, so it must be told apart before the
    // general case or "bad rate" would give 3. The thrown 42 has no message, hence the fixed text.
    // The lambdas state their int result because one that only throws would otherwise return void
    // and not fit the std::function.
    const Case cases[] = {
        {[]() -> int { throw std::bad_alloc(); }, 2, "out of memory"},
        {[]() -> int { throw std::invalid_argument("bad rate"); }, 1, "bad rate"},
        {[]() -> int { throw std::runtime_error("no file"); }, 3, "no file"},
        {[]() -> int { throw std::logic_error("broken"); }, 3, "broken"},
        {[]() -> int { throw 42; }, 3, "unknown error"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(capi::guarded(k.body), k.status);
        EXPECT_STREQ(capi::last_error(), k.text);
    }
    EXPECT_EQ(capi::guarded([] { return 0; }), 0);
    EXPECT_STREQ(capi::last_error(), "unknown error");  // success keeps the text
}

}  // namespace
