// One loopback Messages API that plays every model the program calls in a
// crash cycle, telling the roles apart by their instructions: the tutor
// (which asks for research when the learner's message says "research:"),
// the researcher, the extractor and auditor, the session titler and the
// subject sorter. Every role answers at once and the same way each time, so
// a seed replays the same workload; only the tutor streams slowly enough
// that a kill can land inside its reply.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

#include "fakes/scripted_server.h"

namespace veltrani::crash {

enum class Role { Tutor, Researcher, Extractor, Auditor, Titler, Subject, Count };

// The role whose instructions `body` (a Messages API request) carries.
Role role_of(const std::string& body);

class ModelFake {
 public:
  ModelFake();
  std::string base_url() const { return server_.base_url(); }
  // Requests seen so far for `role` (counted when their reply starts).
  std::size_t seen(Role role) const { return counts_[static_cast<std::size_t>(role)].load(); }

 private:
  fakes::ScriptedServer server_;
  std::array<std::atomic<std::size_t>, static_cast<std::size_t>(Role::Count)> counts_{};
};

// The tutor's reply: about 1,000 bytes of prose, so that two replies fill an
// extraction batch of the smallest size.
std::string tutor_prose(std::size_t seed);

}  // namespace veltrani::crash
