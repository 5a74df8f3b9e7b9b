// What must hold each time the program comes back over a data folder that
// a kill left behind. Each check adds a line to `faults` for what it finds
// wrong; the ledger's open questions (a request whose answer was lost) are
// settled by what the restarted program holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "crash/workload.h"

namespace veltrani::crash {

using Faults = std::vector<std::string>;

// Before any request: every file the program owns reads back with its own
// readers, and nothing half-written survived the start-up sweep.
void check_files(const std::filesystem::path& data, Faults& faults);

// Over HTTP: every answered write holds, every lost one took effect at most
// once.
void check_answers(std::uint16_t port, const std::string& token, const std::filesystem::path& data, Ledger& ledger,
                   Faults& faults);

// The job lists (whose first read runs the recovery sweep) until every job
// has finished and been delivered, or `limit` runs out; no result marker
// twice, none missing for a delivered job.
void check_jobs(std::uint16_t port, const std::string& token, const std::filesystem::path& data, Ledger& ledger,
                std::chrono::milliseconds limit, Faults& faults);

}  // namespace veltrani::crash
