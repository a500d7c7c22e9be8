/*
 * Turns a model kind and a set of options into calls on a GgufBuilder. build_model merges the
 * overrides into the kind's defaults, checks them and hands the kind's builder a KindContext. The
 * builder reads sizes through dim() and writes tensors through weight(), which picks random or
 * oracle values, so one builder serves both modes.
 */
#include "models/model_kinds.h"

#include <stdexcept>

namespace tessaro::testmodels {

// Keeps references to the output and options, so both must outlive the context.
KindContext::KindContext(GgufBuilder& out_, const KindOptions& options_, std::map<std::string, int64_t> dims)
    : out(out_), options(options_), dims_(std::move(dims)) {}

// An undeclared name is a mistake in the builder, hence logic_error rather than the
// invalid_argument build_model uses for bad options.
int64_t KindContext::dim(const std::string& name) const {
    auto it = dims_.find(name);
    if (it == dims_.end()) {
        throw std::logic_error("model kind reads undeclared dimension " + name);
    }
    return it->second;
}

const TensorRecord& KindContext::weight(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                                        const Oracle& oracle) {
    if (options.weights == WeightMode::random) {
        return out.add_random(name, type, std::move(shape), options.scale);
    }
    const int64_t n = element_count(shape);
    std::vector<float> values(static_cast<size_t>(n));
    // The flat index runs along shape[0] fastest.
    for (int64_t i = 0; i < n; ++i) {
        values[static_cast<size_t>(i)] = oracle(i, shape);
    }
    return out.add_tensor(name, type, std::move(shape), values);
}

KindContext::Oracle KindContext::constant(float value) {
    return [value](int64_t, const std::vector<int64_t>&) { return value; };
}

// Shape {2, 3} gives 1 0, 0 1, 0 0. Sizes beyond the second repeat the pattern.
KindContext::Oracle KindContext::identity() {
    return [](int64_t index, const std::vector<int64_t>& shape) {
        const int64_t ne0 = shape[0];
        const int64_t ne1 = shape.size() > 1 ? shape[1] : 1;
        const int64_t within = index % (ne0 * ne1);
        return within % ne0 == within / ne0 ? 1.0f : 0.0f;
    };
}

// Built once, on the first call, so pointers from find_model_kind stay valid.
const std::vector<ModelKind>& builtin_model_kinds() {
    static const std::vector<ModelKind> kinds = {
        make_basic_kind(),
        make_fastconformer_kind(),
        make_transformer_kind(),
        make_ctc_kind(),
        make_rnnt_kind(),
        make_tdt_kind(),
        make_cache_aware_kind(),
        make_sortformer_kind(),
        make_punctuation_kind(),
        make_vad_kind(),
    };
    return kinds;
}

const ModelKind* find_model_kind(const std::string& name) {
    for (const auto& kind : builtin_model_kinds()) {
        if (kind.name == name) {
            return &kind;
        }
    }
    return nullptr;
}

void build_model(const ModelKind& kind, const KindOptions& options, GgufBuilder& out) {
    std::map<std::string, int64_t> dims;
    for (const auto& spec : kind.dims) {
        dims[spec.name] = spec.default_value;
    }
    for (const auto& [name, value] : options.dims) {
        auto it = dims.find(name);
        if (it == dims.end()) {
            throw std::invalid_argument("model kind " + kind.name + " has no dimension " + name);
        }
        it->second = value;
    }
    // Checked after the merge, so overrides are covered too.
    for (const auto& spec : kind.dims) {
        if (dims[spec.name] < spec.min_value) {
            throw std::invalid_argument("dimension " + spec.name + " must be at least " +
                                        std::to_string(spec.min_value));
        }
    }
    KindContext context(out, options, std::move(dims));
    kind.build(context);
}

}  // namespace tessaro::testmodels
