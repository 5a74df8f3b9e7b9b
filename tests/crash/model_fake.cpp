#include "crash/model_fake.h"

#include <chrono>
#include <algorithm>
#include <string_view>
#include <vector>
#include <utility>

#include "core/json.h"
#include "fakes/provider_streams.h"

namespace veltrani::crash {
namespace {

using core::Json;

// Each role's own instructions, looked for in the request body.
constexpr std::pair<std::string_view, Role> kNeedles[] = {
    {"You name learning sessions.", Role::Titler},
    {"You sort learning sessions", Role::Subject},
    {"# Research agent", Role::Researcher},
    {"Uncover the source's core ideas", Role::Extractor},
    {"You decide IDENTITY", Role::Auditor},
};

fakes::Reply submit(const std::string& arguments) {
  return fakes::sse_reply(fakes::MessagesStream().tool_use("toolu_submit", "submit", {arguments}).finish("tool_use"));
}

// Whether the request's last message is the learner asking for research
// (and not yet the answer of the research call it started).
std::string research_question(const std::string& body) {
  auto request = core::parse_json(body);
  if (!request || !request->contains("messages") || !(*request)["messages"].is_array() ||
      (*request)["messages"].empty()) {
    return {};
  }
  const Json& last = (*request)["messages"].back();
  if (last.value("role", "") != "user") return {};
  const std::string text = last["content"].dump();
  if (text.find("tool_result") != std::string::npos) return {};
  const auto at = text.find("research: ");
  if (at == std::string::npos) return {};
  return "Why do cells divide? (" + std::to_string(at) + ")";
}

// Every passage label of an extraction request: "TEACHER [{id}]" (the
// instructions name the label's form as "TEACHER [message-id]").
std::vector<std::string> passages(const std::string& body) {
  std::vector<std::string> ids;
  for (auto at = body.find("TEACHER ["); at != std::string::npos; at = body.find("TEACHER [", at + 1)) {
    const auto end = body.find(']', at);
    if (end == std::string::npos) break;
    std::string id = body.substr(at + 9, end - at - 9);
    if (id != "message-id" && std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

Role role_of(const std::string& body) {
  for (const auto& [needle, role] : kNeedles) {
    if (body.find(needle) != std::string::npos) return role;
  }
  return Role::Tutor;
}

std::string tutor_prose(std::size_t seed) {
  std::string text = "Lesson " + std::to_string(seed) + ". ";
  while (text.size() < 1000) text += "Cells divide and grow. ";
  text.resize(1000);
  text.back() = '.';
  return text;
}

ModelFake::ModelFake() {
  server_.set_responder([this](const fakes::RecordedRequest& request) -> std::optional<fakes::Reply> {
    const Role role = role_of(request.body);
    const std::size_t n = counts_[static_cast<std::size_t>(role)]++;
    switch (role) {
      case Role::Titler:
        return fakes::sse_reply(fakes::MessagesStream().text({"Cell division"}).finish("end_turn"));
      case Role::Subject:
        return fakes::sse_reply(fakes::MessagesStream()
                                    .text({R"({"kind":"course","discipline":"biology","book":null})"})
                                    .finish("end_turn"));
      case Role::Researcher:
        return fakes::sse_reply(
            fakes::MessagesStream().text({"Findings: cells divide to grow and to repair tissue."}).finish("end_turn"));
      case Role::Extractor: {
        // One proposition per passage, so that every message a batch covers
        // is named by a node it merged.
        Json propositions = Json::array();
        for (const auto& id : passages(request.body)) {
          const std::string k = std::to_string(n) + "." + std::to_string(propositions.size() + 1);
          propositions.push_back({{"id", "p" + std::to_string(propositions.size() + 1)},
                                  {"name", "Idea " + k},
                                  {"statement", "Cells divide, case " + k + "."},
                                  {"aliases", Json::array()},
                                  {"messageId", id}});
        }
        return submit(Json({{"propositions", propositions}, {"chains", Json::array()}}).dump());
      }
      case Role::Auditor:
        return submit(R"({"links":[]})");
      case Role::Tutor:
      case Role::Count:
        break;
    }
    if (auto question = research_question(request.body); !question.empty()) {
      Json args = {{"question", question}};
      return fakes::sse_reply(fakes::MessagesStream()
                                  .tool_use("toolu_r" + std::to_string(n), "research", {args.dump()})
                                  .finish("tool_use"));
    }
    // Slow enough (about 30 pieces, 3 ms apart) that a kill lands inside.
    auto reply = fakes::sse_reply(fakes::MessagesStream().text({tutor_prose(n)}).finish("end_turn"), 64);
    reply.gap = std::chrono::milliseconds(3);
    return reply;
  });
}

}  // namespace veltrani::crash
