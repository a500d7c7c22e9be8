#pragma once

// The float vector operations of the engine's own CPU kernels, once per
// instruction-set path (cpu_path.h): 16 lanes on AVX-512, 8 on AVX2. A
// kernel is written once over `V`, one of these, and compiled once per path
// inside a region that enables that path's instructions:
//
//   TESSARO_SIMD_BEGIN(TESSARO_SIMD_AVX2)
//   namespace avx2 { using V = ggml_runtime::simd::Avx2; #include "....inc" }
//   TESSARO_SIMD_END
//
// (functions defined outside the region, the standard library's among them,
// keep the baseline instruction set, so none of them can carry an AVX-512
// instruction onto a CPU without it). Callers pick the compiled form by
// cpu_path() and never call one the CPU does not run.

#if defined(__x86_64__)
#include <immintrin.h>

#include <ggml.h>

// The instructions each path's regions may use.
#define TESSARO_SIMD_AVX512 "avx512f,avx512bw,avx2,fma,f16c"
#define TESSARO_SIMD_AVX2 "avx2,fma,f16c"

// Opens a region whose functions may use the instructions named by the
// strings given (GCC reads no macro inside a pragma of its own, hence
// _Pragma); TESSARO_SIMD_END closes it.
#define TESSARO_SIMD_PRAGMA(text) _Pragma(#text)
#define TESSARO_SIMD_BEGIN(...) _Pragma("GCC push_options") TESSARO_SIMD_PRAGMA(GCC target(__VA_ARGS__))
#define TESSARO_SIMD_END _Pragma("GCC pop_options")

namespace ggml_runtime::simd {

// GCC 12 warns about the undefined pass-through operands inside the
// intrinsics themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define TESSARO_SIMD_OP(isa) __attribute__((target(isa), always_inline)) static inline

// e^x, both paths: x = n ln 2 + r with n = round(x log2 e), |r| <= ln 2 / 2,
// ln 2 in two parts: the high one has 16 significant bits, so n ln2_high
// (|n| <= 149) is exact and so is x - n ln2_high; only the low part's small
// correction rounds. e^r by its Taylor series to the sixth power, whose
// error stays below float rounding over that range, by Horner's rule
// (coefficients highest power first); then scaled by 2^n. Inputs are clamped
// where e^x leaves the float range, so large magnitudes give 0 or a huge
// finite value, never NaN. About two units in the last place.
inline constexpr float kLog2e = 1.44269504089f;
inline constexpr float kLn2High = 0.693145751953125f, kLn2Low = 1.428606765330187e-06f;
inline constexpr float kExpSeries[7] = {1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f};
inline constexpr float kExpMin = -103.0f, kExpMax = 88.5f;

struct Avx512 {
    using F = __m512;
    static constexpr int kLanes = 16;

    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F zero() { return _mm512_setzero_ps(); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F set1(float v) { return _mm512_set1_ps(v); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F load(const float* p) { return _mm512_loadu_ps(p); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    // The first n < kLanes values, zero beyond them; nothing past them is read.
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F load_partial(const float* p, int n) {
        return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p);
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) void store_partial(float* p, F v, int n) {
        _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << n) - 1), v);
    }
    // v's first n <= kLanes lanes, `fill` in the others.
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F keep_below(F v, int n, float fill) {
        return _mm512_mask_mov_ps(set1(fill), static_cast<__mmask16>((1u << n) - 1), v);
    }
    // kLanes F16 values.
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F load_f16(const ggml_fp16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F add(F a, F b) { return _mm512_add_ps(a, b); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F div(F a, F b) { return _mm512_div_ps(a, b); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F max(F a, F b) { return _mm512_max_ps(a, b); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F abs(F a) { return _mm512_abs_ps(a); }
    // a * b + c, rounded once.
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) float reduce_add(F a) { return _mm512_reduce_add_ps(a); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) float reduce_max(F a) { return _mm512_reduce_max_ps(a); }

    // e^x (kExpSeries above); 2^n by scalef.
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F exp(F x) {
        x = _mm512_min_ps(_mm512_max_ps(x, set1(kExpMin)), set1(kExpMax));
        const F n = _mm512_roundscale_ps(mul(x, set1(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        return _mm512_scalef_ps(exp_reduced(x, n), n);
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F sigmoid(F x) { return div(set1(1.0f), add(set1(1.0f), exp(sub(zero(), x)))); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F silu(F x) { return mul(x, sigmoid(x)); }

    // e^(x - n ln 2) for the n exp chose.
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX512) F exp_reduced(F x, F n) {
        const F r = _mm512_fnmadd_ps(n, set1(kLn2Low), _mm512_fnmadd_ps(n, set1(kLn2High), x));
        F p = set1(kExpSeries[0]);
#pragma GCC unroll 6
        for (int i = 1; i < 7; ++i) p = fmadd(p, r, set1(kExpSeries[i]));
        return p;
    }
};

struct Avx2 {
    using F = __m256;
    static constexpr int kLanes = 8;

    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F zero() { return _mm256_setzero_ps(); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F set1(float v) { return _mm256_set1_ps(v); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F load(const float* p) { return _mm256_loadu_ps(p); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) __m256i lanes_below(int n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F load_partial(const float* p, int n) {
        return _mm256_maskload_ps(p, lanes_below(n));
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) void store_partial(float* p, F v, int n) {
        _mm256_maskstore_ps(p, lanes_below(n), v);
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F keep_below(F v, int n, float fill) {
        return _mm256_blendv_ps(set1(fill), v, _mm256_castsi256_ps(lanes_below(n)));
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F load_f16(const ggml_fp16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F add(F a, F b) { return _mm256_add_ps(a, b); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F div(F a, F b) { return _mm256_div_ps(a, b); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F max(F a, F b) { return _mm256_max_ps(a, b); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F abs(F a) { return _mm256_andnot_ps(set1(-0.0f), a); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) float reduce_add(F a) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) float reduce_max(F a) {
        __m128 s = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        s = _mm_max_ps(s, _mm_movehl_ps(s, s));
        return _mm_cvtss_f32(_mm_max_ss(s, _mm_movehdup_ps(s)));
    }

    // e^x (kExpSeries above). Without scalef, 2^n is applied in
    // two exact steps, 2^(n - n/2) then 2^(n/2), each a normal float for n
    // in [-149, 128], so the result is rounded once, as scalef rounds it.
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F exp(F x) {
        x = _mm256_min_ps(_mm256_max_ps(x, set1(kExpMin)), set1(kExpMax));
        const F n = _mm256_round_ps(mul(x, set1(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const F p = exp_reduced(x, n);
        const __m256i whole = _mm256_cvtps_epi32(n), half = _mm256_srai_epi32(whole, 1);
        return mul(mul(p, power_of_two(_mm256_sub_epi32(whole, half))), power_of_two(half));
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F exp_reduced(F x, F n) {
        const F r = _mm256_fnmadd_ps(n, set1(kLn2Low), _mm256_fnmadd_ps(n, set1(kLn2High), x));
        F p = set1(kExpSeries[0]);
#pragma GCC unroll 6
        for (int i = 1; i < 7; ++i) p = fmadd(p, r, set1(kExpSeries[i]));
        return p;
    }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F sigmoid(F x) { return div(set1(1.0f), add(set1(1.0f), exp(sub(zero(), x)))); }
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F silu(F x) { return mul(x, sigmoid(x)); }

    // 2^k for k in [-126, 127], built from its exponent bits.
    TESSARO_SIMD_OP(TESSARO_SIMD_AVX2) F power_of_two(__m256i k) {
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(127)), 23));
    }
};

#undef TESSARO_SIMD_OP

#pragma GCC diagnostic pop

}  // namespace ggml_runtime::simd

#endif
