// run_parts: one job split into a few parts that run at once, for the
// stores' reads that a person waits on and whose work splits cleanly (the
// map's merged reads, a session file's messages). Store calls run on the
// blocking pool; these few helper threads are shared by all such reads.
#pragma once

#include <cstddef>
#include <functional>

namespace veltrani::core {

// The most parts that run at once.
inline constexpr std::size_t kMaxParallelParts = 6;

// The parts worth running at once here: the CPUs this process may run on
// (its affinity, which a container or taskset may narrow below the
// machine's count), at most kMaxParallelParts. Taken once, at first use.
std::size_t useful_parts();

// Calls part(0) .. part(count - 1), each once, and returns when all have
// returned. The calling thread takes parts too; the others go to helper
// threads kept for all reads, one fewer than useful_parts() (starting
// threads costs more than a small read, and their memory stays in place
// from read to read). A job that finds the helpers busy gets as many
// threads of its own. What a part throws (no memory) is thrown again on the
// calling thread once all have returned.
void run_parts(std::size_t count, const std::function<void(std::size_t)>& part);

}  // namespace veltrani::core
