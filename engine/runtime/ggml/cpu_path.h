#pragma once

// Which instruction set the engine's own CPU kernels (the packed weight
// products and the encoder's fused operations) use in this process.
//
// The path is the best one this CPU runs, limited by the environment
// variable "TESSARO_CPU_PATH" (read once, at the first question) or by
// limit_cpu_path, so that a machine with AVX-512 can measure and test what a
// machine with only AVX2 runs. A session takes the path in force when it
// loads its model and keeps it (PackedWeights), so a changed limit applies
// to sessions initialised afterwards.
//
//   "TESSARO_CPU_PATH"  kernels
//   "avx512"            AVX-512 F and BW (with VNNI for int8 products); the default
//   "avx-vnni"          AVX2, FMA, F16C and AVX-VNNI's int8 dot product
//   "avx2"              AVX2, FMA, F16C; int8 products through vpmaddubsw
//   "generic"           none: ggml's own products and operations
//
// A limit above what the CPU runs gives the best path below it the CPU
// runs. An unknown value is reported on the engine's log and ignored.

#include <optional>
#include <string_view>

namespace ggml_runtime {

// In order: each path's CPUs also run the ones before it, except that a CPU
// with AVX-512 need not have AVX-VNNI.
enum class CpuPath { Generic, Avx2, AvxVnni, Avx512 };

// The path in force now: the best this CPU runs within the limit.
CpuPath cpu_path();

// Sets the limit (replacing the environment's) and returns the limit it
// replaced; cpu_path() then tells the path in force. Not for use while
// another thread initialises a session or builds a graph.
CpuPath limit_cpu_path(CpuPath limit);

// Whether this CPU runs the kernels of `path`.
bool cpu_runs(CpuPath path);

// Whether this CPU has AVX-512 VNNI: the int8 products of the AVX-512 path
// use it where it is present and the 256-bit kernels otherwise.
bool cpu_has_avx512_vnni();

// The variable's spelling of a path, and back (nullopt for anything else).
const char* cpu_path_name(CpuPath path);
std::optional<CpuPath> parse_cpu_path(std::string_view name);

}  // namespace ggml_runtime
