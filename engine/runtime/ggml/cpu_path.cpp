/*
 * Combines a process-wide atomic limit with CPU feature checks cached in static locals to settle
 * the kernel path in force. The limit starts from the environment and can be swapped later; the
 * path is worked out again at each question, so it follows the swap. One name table serves both
 * parsing and printing.
 */
#include "runtime/ggml/cpu_path.h"

#include <array>
#include <atomic>
#include <cstdlib>

#include "runtime/ggml/logging.h"

namespace ggml_runtime {

namespace {

// Indexed by the enumerator's value, so the order must follow CpuPath's.
constexpr std::array<const char*, 4> kNames = {"generic", "avx2", "avx-vnni", "avx512"};

// The limit from the environment, read once; no limit when unset or unknown.
CpuPath environment_limit() {
    const char* value = std::getenv("TESSARO_CPU_PATH");
    if (value == nullptr) return CpuPath::Avx512;
    if (const auto path = parse_cpu_path(value)) return *path;
    GGML_RUNTIME_LOG(kLogWarn, "TESSARO_CPU_PATH=\"%s\" is not one of avx512, avx-vnni, avx2, generic; ignored\n",
                     value);
    return CpuPath::Avx512;
}

std::atomic<CpuPath>& limit() {
    // Initialised on the first call, even one from limit_cpu_path, which then returns the
    // environment's limit.
    static std::atomic<CpuPath> value{environment_limit()};
    return value;
}

}  // namespace

bool cpu_runs(CpuPath path) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                             __builtin_cpu_supports("f16c");
    static const bool avx_vnni = avx2 && __builtin_cpu_supports("avxvnni");
    static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    switch (path) {
    case CpuPath::Generic: return true;
    case CpuPath::Avx2: return avx2;
    case CpuPath::AvxVnni: return avx_vnni;
    case CpuPath::Avx512: return avx512;
    }
    return false;
#else
    return path == CpuPath::Generic;
#endif
}

bool cpu_has_avx512_vnni() {
#if defined(__x86_64__)
    static const bool vnni = cpu_runs(CpuPath::Avx512) && __builtin_cpu_supports("avx512vnni");
    return vnni;
#else
    return false;
#endif
}

CpuPath cpu_path() {
    // With limit 3 (Avx512) on a CPU that has only AVX2, this steps 3, 2, 1. It stops at Generic
    // at the latest, which cpu_runs accepts on every platform.
    auto path = limit().load(std::memory_order_relaxed);
    while (!cpu_runs(path)) path = static_cast<CpuPath>(static_cast<int>(path) - 1);
    return path;
}

CpuPath limit_cpu_path(CpuPath value) { return limit().exchange(value, std::memory_order_relaxed); }

const char* cpu_path_name(CpuPath path) { return kNames[static_cast<size_t>(path)]; }

std::optional<CpuPath> parse_cpu_path(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        // The match is exact and case-sensitive: "avx2" gives index 1, "AVX2" nothing.
        if (name == kNames[i]) return static_cast<CpuPath>(i);
    }
    return std::nullopt;
}

}  // namespace ggml_runtime
