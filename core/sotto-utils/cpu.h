// Which of the processor's optional instruction sets the code may use. The few hot loops
// built for them (the converter's filter, base64) are built twice, for these and for any
// x86-64, and pick one at run time.
#pragma once

// Whether the processor runs AVX2 and FMA (the "haswell" level of x86-64).
inline bool has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
