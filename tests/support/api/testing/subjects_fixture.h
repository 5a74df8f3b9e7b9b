// Tests of subjects: a core whose engines are one scripted engine and
// whose textbook client talks to the loopback textbook hosts, which list
// two books until a test takes them down.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/testing/chat_fixture.h"
#include "fakes/textbook_hosts.h"
#include "tools/openstax/client.h"

namespace veltrani::api::testing {

// The cheap slot (subjects and titles) on the scripted engine.
inline constexpr std::string_view kCheapSettings =
    R"({"models":{"cheap":{"model":{"provider":"scripted","id":"scripted-model"}}}})";

class SubjectsFixture : public ChatTurnFixture {
 protected:
  SubjectsFixture() {
    hosts.add_repo("osbooks-college-physics");
    hosts.add_repo("osbooks-biology");
  }

  // Titles stay off, so the engine's requests are the turn's and the
  // subject's alone.
  void start_subjects(bool auto_subjects = true) {
    auto config = ServerConfig::create(data.path());
    config.engine_provider = std::make_shared<ScriptedProvider>(engine);
    config.auto_titles = false;
    config.auto_subjects = auto_subjects;
    config.openstax = textbook_client();
    served.emplace(rt, std::move(config));
    events.emplace(served->state().events);
  }

  std::shared_ptr<const tools::openstax::OpenStaxClient> textbook_client() {
    tools::openstax::ClientSettings settings{hosts.base(fakes::TextbookHost::Api), hosts.base(fakes::TextbookHost::Raw),
                                             std::nullopt, std::nullopt, std::nullopt};
    tools::openstax::ClientTimings timings;
    timings.retry_pause = std::chrono::milliseconds(1);
    return tools::openstax::OpenStaxClient::build(std::move(settings), timings);
  }

  // Every listing request from now on is refused.
  void books_down() {
    std::vector<fakes::HostReply> refusals(50, fakes::HostReply{403, "{}"});
    hosts.script(fakes::TextbookHost::Api, "/orgs/openstax/repos?per_page=100&page=1", std::move(refusals));
  }

  fakes::TextbookHosts hosts;
};

}  // namespace veltrani::api::testing
