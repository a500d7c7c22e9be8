// gguf_model_gen: writes a small GGUF test model of a given kind.
//
//   gguf_model_gen --kind KIND --out FILE [--dim NAME=VALUE]... [--seed N]
//                  [--oracle] [--scale S] [--matrix-type f32|f16|bf16]
//                  [--dump-weights DIR]
//   gguf_model_gen --list
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "models/model_kinds.h"

namespace {

using namespace tessaro::testmodels;

int usage() {
    std::fprintf(stderr,
                 "usage: gguf_model_gen --kind KIND --out FILE [--dim NAME=VALUE]... [--seed N] [--oracle]\n"
                 "                      [--scale S] [--matrix-type f32|f16|bf16] [--dump-weights DIR]\n"
                 "       gguf_model_gen --list\n");
    return 2;
}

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
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        try {
            if (arg == "--list") {
                list_kinds();
                return 0;
            } else if (arg == "--kind") {
                kind_name = value();
            } else if (arg == "--out") {
                out_path = value();
            } else if (arg == "--dump-weights") {
                dump_dir = value();
            } else if (arg == "--seed") {
                options.seed = std::stoull(value());
            } else if (arg == "--scale") {
                options.scale = std::stof(value());
            } else if (arg == "--oracle") {
                options.weights = WeightMode::oracle;
            } else if (arg == "--matrix-type") {
                const std::string t = value();
                options.matrix_type = t == "f16" ? GGML_TYPE_F16 : t == "bf16" ? GGML_TYPE_BF16 : GGML_TYPE_F32;
                if (t != "f16" && t != "bf16" && t != "f32") {
                    throw std::invalid_argument("unknown matrix type " + t);
                }
            } else if (arg == "--dim") {
                const std::string spec = value();
                const auto eq = spec.find('=');
                if (eq == std::string::npos) {
                    throw std::invalid_argument("--dim takes NAME=VALUE");
                }
                options.dims[spec.substr(0, eq)] = std::stoll(spec.substr(eq + 1));
            } else {
                return usage();
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "gguf_model_gen: %s\n", e.what());
            return 2;
        }
    }
    if (kind_name.empty() || out_path.empty()) {
        return usage();
    }
    const ModelKind* kind = find_model_kind(kind_name);
    if (kind == nullptr) {
        std::fprintf(stderr, "gguf_model_gen: unknown kind %s (see --list)\n", kind_name.c_str());
        return 2;
    }
    try {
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
