// Instruction-set levels of the vectorised kernels and the run-time choice between them.
#pragma once
#include <cstdint>

namespace nn {

// Every level computes the same bits; they differ only in vector width.
enum class Isa : int32_t {
  Sse2 = 0,    // 4 lanes, every x86-64 CPU
  Avx2 = 1,    // 8 lanes
  Avx512 = 2,  // 16 lanes (AVX-512F)
};
constexpr int kIsaCount = 3;

// "sse2", "avx2", "avx512".
const char* isaName(Isa isa);
// The inverse of isaName; false for any other text.
bool parseIsa(const char* name, Isa* isa);
// Whether this CPU has the level's instructions and the OS saves its register state
// (cpuid and xgetbv, asked once).
bool isaSupported(Isa isa);
// The widest supported level: what a runner uses unless told otherwise.
Isa bestIsa();

}  // namespace nn
