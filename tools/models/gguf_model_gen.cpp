// gguf_model_gen: writes a small GGUF test model of a given kind.
//
//   gguf_model_gen --kind KIND --out FILE [--dim NAME=VALUE]... [--seed N]
//                  [--oracle] [--scale S] [--matrix-type f32|f16|bf16]
//                  [--dump-weights DIR]
//   gguf_model_gen --list
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "models/model_kinds.h"

namespace {

using namespace tessaro::testmodels;

// Turns command-line options into one small GGUF test model. main parses the arguments into a
// KindOptions, looks the kind up by name, lets build_model fill a GgufBuilder from both, and only
// then writes the file and, if asked, the raw weight dump. list_kinds serves the other way out: it
// prints the names and dimensions that --kind and --dim refer to, and main then ends without
// building anything.
void list_kinds() {
    for (const auto& kind : builtin_model_kinds()) {
        std::printf("%s: %s\n", kind.name.c_str(), kind.summary.c_str());
        for (const auto& d : kind.dims) {
            std::printf("  --dim %s=%lld  (min %lld) %s\n", d.name.c_str(), static_cast<long long>(d.default_value),
                        static_cast<long long>(d.min_value), d.help.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind_name, out_path, dump_dir;
    KindOptions options;
    bool list = false, oracle = false;
    tools::cli::Options cli("gguf_model_gen",
                            "Writes a small GGUF test model of a given kind (--list names the kinds).");
    cli.value("--kind", "KIND", "the kind of model", kind_name)
            .value("--out", "FILE", "the model file to write", out_path)
            .value("--dim", "NAME=VALUE", "a dimension other than the kind's default (any number of times)",
                   [&options](std::string_view spec) {
                       const auto eq = spec.find('=');
                       int64_t value = 0;
                       // An empty name is refused as well as a missing sign: "=5" puts eq at 0 and
                       // "d_model" has no sign at all, while "d_model=32" stores 32 under d_model.
                       // Giving the same name again overwrites the earlier value.
                       const bool named = eq != std::string_view::npos && eq > 0;
                       if (!named || !tools::cli::read_number(spec.substr(eq + 1), value)) return false;
                       options.dims[std::string(spec.substr(0, eq))] = value;
                       return true;
                   })
            .value("--seed", "N", "the seed of the random weights",
                   [&options](std::string_view text) { return tools::cli::read_number(text, options.seed); })
            .flag("--oracle", "weights a test can predict instead of random ones", oracle)
            .value("--scale", "S", "the scale of the random weights",
                   [&options](std::string_view text) { return tools::cli::read_number(text, options.scale); })
            .value("--matrix-type", "f32|f16|bf16", "the type of the matrix weights in the file",
                   [&options](std::string_view t) {
                       // The type is assigned before the text is checked, so an unknown name also
                       // ends in the F32 default; the return value below is what tells it from a
                       // real "f32".
                       options.matrix_type = t == "f16" ? GGML_TYPE_F16 : t == "bf16" ? GGML_TYPE_BF16 : GGML_TYPE_F32;
                       return t == "f16" || t == "bf16" || t == "f32";
                   })
            .value("--dump-weights", "DIR", "also every weight as a raw file in DIR", dump_dir)
            .flag("--list", "the kinds with their dimensions", list);
    if (const auto end = cli.parse(argc, argv)) return *end;
    if (oracle) options.weights = WeightMode::oracle;
    if (list) {
        list_kinds();
        return 0;
    }
    // Checked only after --list, which needs neither option.
    if (kind_name.empty() || out_path.empty()) return cli.refuse("--kind and --out are needed");
    const ModelKind* kind = find_model_kind(kind_name);
    if (kind == nullptr) {
        std::fprintf(stderr, "gguf_model_gen: unknown kind %s (see --list)\n", kind_name.c_str());
        return 2;
    }
    try {
        // The dump comes from the same builder as the file, so both hold the same weights. An
        // exception while building skips write, and one from any step here ends with exit code 1,
        // against 2 for an unknown kind.
        GgufBuilder builder(options.seed);
        build_model(*kind, options, builder);
        builder.write(out_path);
        if (!dump_dir.empty()) {
            builder.dump_weights(dump_dir);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gguf_model_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
