// run_parts: one job split into a few parts that run at once (internal to
// this module). The merged reads spend their time on work that splits
// cleanly (reading bytes, reading lines, building entries), and a map read
// is waited on by a person.
#pragma once

#include <cstddef>
#include <functional>

namespace veltrani::store {

// The most parts that run at once on the module's helper threads.
inline constexpr std::size_t kMaxParallelParts = 6;

// Calls part(0) .. part(count - 1), each once, and returns when all have
// returned. The calling thread takes parts too; the others go to a few
// helper threads that the module keeps for all reads (starting threads
// costs more than a small read, and their memory stays in place from read
// to read). A job that finds the helpers busy gets threads of its own. What
// a part throws (no memory) is thrown again on the calling thread once all
// have returned.
void run_parts(std::size_t count, const std::function<void(std::size_t)>& part);

}  // namespace veltrani::store
