#pragma once

// AVX-512 forms of the exponential and the functions built on it, for the
// engine's own CPU kernels (callers check packed_products_supported()).
// Accurate to about two units in the last place: the polynomial's error is
// below float rounding over the reduced range.

#if defined(__x86_64__)
#include <immintrin.h>

namespace ggml_runtime::simd {

// e^x: x = n ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor series to the
// sixth power, then scaled by 2^n. Inputs are clamped where e^x leaves the
// float range, so large magnitudes give 0 or a huge finite value, never NaN.
__attribute__((target("avx512f"), always_inline)) inline __m512 exp(__m512 x) {
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-103.0f)), _mm512_set1_ps(88.5f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504089f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.428606765330187e-06f), r);
    __m512 p = _mm512_set1_ps(1.0f / 720);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, n);
}

__attribute__((target("avx512f"), always_inline)) inline __m512 sigmoid(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    return _mm512_div_ps(one, _mm512_add_ps(one, exp(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}

__attribute__((target("avx512f"), always_inline)) inline __m512 silu(__m512 x) {
    return _mm512_mul_ps(x, sigmoid(x));
}

}  // namespace ggml_runtime::simd

#endif
