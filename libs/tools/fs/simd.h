// Whether grep's byte scans use AVX2 (internal to grep). They fall back on
// SSE2, part of every x86-64, on a processor without it; tests may ask for
// that fallback to run it here too.
#pragma once

namespace veltrani::tools {

bool has_avx2();

// True: SSE2 only from now on; false: AVX2 again where the processor has it.
void limit_to_sse2_for_testing(bool limit);

}  // namespace veltrani::tools
