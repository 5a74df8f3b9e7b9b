// The verification runner's contract, written as a table of pages and what
// a runner must report for each, and scripted stand-ins for the two
// browser-backed interfaces. ScriptedVerifyRunner::playing_contract answers
// the table's pages as the table says, so the agents' tests run against
// the same behaviour a real hidden-page runner must show; a real runner
// passes `expect_verify_contract` under a display server.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/subagents/verify.h"
#include "platform/rt/runtime.h"

namespace veltrani::agents::subagents::testing {

struct ContractCase {
  std::string name;
  std::string html;
  std::optional<std::string> probe;
  // The report, or the error kind a runner must answer with.
  std::expected<VerifyReport, VerifyError::Kind> want;
};

inline std::vector<ContractCase> verify_contract() {
  auto report = [](std::vector<std::string> console, std::vector<std::string> page, std::vector<std::string> failed,
                   std::optional<std::string> probe = std::nullopt) {
    return std::expected<VerifyReport, VerifyError::Kind>(
        VerifyReport{std::move(console), std::move(page), std::move(failed), std::move(probe)});
  };
  return {
      {"a clean page", "<!doctype html><p>ok</p>", std::nullopt, report({}, {}, {})},
      {"a console error", "<!doctype html><script>console.error('bad value')</script>", std::nullopt,
       report({"bad value"}, {}, {})},
      {"an uncaught error", "<!doctype html><script>throw new Error('boom')</script>", std::nullopt,
       report({}, {"Error: boom"}, {})},
      {"a failed request", "<!doctype html><img src=\"https://unreachable.invalid/x.png\">", std::nullopt,
       report({}, {}, {"https://unreachable.invalid/x.png"})},
      {"a probe value", "<!doctype html><script>window.n = 6 * 7</script>", std::string("window.n"),
       report({}, {}, {}, std::string("42"))},
      {"a probe that throws", "<!doctype html><p>ok</p>", std::string("nothing.here"),
       report({}, {"probe error: "}, {})},
      {"a page that never settles", "<!doctype html><script>for(;;){}</script>", std::nullopt,
       std::unexpected(VerifyError::Kind::RunFailed)},
  };
}

// Each wanted entry begins its reported entry (a browser words its own
// messages after the part the table fixes: a probe's error is the thrown
// error's message, which each engine words its own way); as many entries
// as wanted.
inline void expect_entries(const std::vector<std::string>& got, const std::vector<std::string>& want,
                           const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i].starts_with(want[i])) << what << ": " << got[i];
}

// Runs the table through `runner`; a reported error must be of the kind
// the table names, a report must match it.
inline void expect_verify_contract(VerifyRunner& runner, rt::Runtime& rt) {
  for (const auto& c : verify_contract()) {
    auto got = rt.block_on(runner.run_demo(c.html, c.probe));
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      expect_entries(got->console_errors, c.want->console_errors, c.name);
      expect_entries(got->page_errors, c.want->page_errors, c.name);
      expect_entries(got->failed_requests, c.want->failed_requests, c.name);
      EXPECT_EQ(got->probe_value, c.want->probe_value) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, c.want.error()) << c.name;
    }
  }
}

// A runner whose host is not ready answers both operations Unavailable.
inline void expect_unready_contract(VerifyRunner& runner, rt::Runtime& rt) {
  auto demo = rt.block_on(runner.run_demo("<p>x</p>", std::nullopt));
  ASSERT_FALSE(demo);
  EXPECT_EQ(demo.error().kind, VerifyError::Kind::Unavailable);
  auto shot = rt.block_on(runner.screenshot_svg("<svg/>"));
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().kind, VerifyError::Kind::Unavailable);
}

class ScriptedVerifyRunner final : public VerifyRunner {
 public:
  using DemoAnswer = std::expected<VerifyReport, VerifyError>;
  using ShotAnswer = std::expected<RenderedPng, VerifyError>;

  // Answers the contract's pages as the table says (unknown pages: clean).
  static std::shared_ptr<ScriptedVerifyRunner> playing_contract() {
    auto runner = std::make_shared<ScriptedVerifyRunner>();
    runner->demo_ = [](const std::string& html, const std::optional<std::string>& probe) -> DemoAnswer {
      for (const auto& c : verify_contract()) {
        if (c.html != html || c.probe != probe) continue;
        if (c.want) return *c.want;
        return std::unexpected(VerifyError{c.want.error(), "the page never reported"});
      }
      return VerifyReport{};
    };
    return runner;
  }

  // The answers of run_demo, in order, then the contract's; a not-ready
  // runner answers Unavailable to everything.
  void queue_demo(DemoAnswer answer) {
    std::lock_guard lock(mu_);
    demo_queue_.push_back(std::move(answer));
  }
  void answer_shots(std::function<ShotAnswer(const std::string& svg)> f) {
    std::lock_guard lock(mu_);
    shot_ = std::move(f);
  }
  void set_ready(bool ready) {
    std::lock_guard lock(mu_);
    ready_ = ready;
  }
  // The pages run (html, probe), in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::string> shots() const {
    std::lock_guard lock(mu_);
    return shots_;
  }

  rt::Task<std::expected<VerifyReport, VerifyError>> run_demo(std::string html,
                                                             std::optional<std::string> probe) override {
    DemoAnswer answer = next_demo(html, probe);
    co_return answer;
  }
  rt::Task<std::expected<RenderedPng, VerifyError>> screenshot_svg(std::string svg) override {
    ShotAnswer answer = next_shot(svg);
    co_return answer;
  }

 private:
  DemoAnswer next_demo(const std::string& html, const std::optional<std::string>& probe) {
    std::lock_guard lock(mu_);
    runs_.emplace_back(html, probe);
    if (!ready_) return std::unexpected(VerifyError{VerifyError::Kind::Unavailable, "the hidden page is not ready"});
    if (!demo_queue_.empty()) {
      DemoAnswer a = std::move(demo_queue_.front());
      demo_queue_.pop_front();
      return a;
    }
    if (demo_) return demo_(html, probe);
    return VerifyReport{};
  }
  ShotAnswer next_shot(const std::string& svg) {
    std::lock_guard lock(mu_);
    shots_.push_back(svg);
    if (!ready_) return std::unexpected(VerifyError{VerifyError::Kind::Unavailable, "the hidden page is not ready"});
    if (shot_) return shot_(svg);
    return RenderedPng{"image/png", "c2hvdA=="};
  }

  mutable std::mutex mu_;
  bool ready_ = true;
  std::deque<DemoAnswer> demo_queue_;
  std::function<DemoAnswer(const std::string&, const std::optional<std::string>&)> demo_;
  std::function<ShotAnswer(const std::string&)> shot_;
  std::vector<std::pair<std::string, std::optional<std::string>>> runs_;
  std::vector<std::string> shots_;
};

// A native renderer that works or not, answering each render with the
// next scripted answer (default: a PNG naming the SVG's length).
class ScriptedSvgRenderer final : public SvgRenderer {
 public:
  explicit ScriptedSvgRenderer(std::optional<std::string> unavailable = std::nullopt)
      : unavailable_(std::move(unavailable)) {}

  std::optional<std::string> availability() const override { return unavailable_; }
  std::expected<RenderedPng, std::string> render(const std::string& svg) const override {
    std::lock_guard lock(mu_);
    renders_.push_back(svg);
    if (unavailable_) return std::unexpected(*unavailable_);
    if (fail_with_) return std::unexpected(*fail_with_);
    return RenderedPng{"image/png", "png-" + std::to_string(renders_.size())};
  }
  std::vector<std::string> renders() const {
    std::lock_guard lock(mu_);
    return renders_;
  }
  // Every later render fails with `error` (none: renders work again).
  void fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(error);
  }

 private:
  std::optional<std::string> fail_with_;
  std::optional<std::string> unavailable_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> renders_;
};

}  // namespace veltrani::agents::subagents::testing
