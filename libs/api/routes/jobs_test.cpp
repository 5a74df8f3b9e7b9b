// GET /api/jobs: which session's jobs it lists and how it refuses, their
// order, the turn flag, and the recovery sweep it starts at most once in
// 30 s.
#include "api/routes/jobs.h"

#include <gtest/gtest.h>

#include "api/state.h"
#include "api/testing/chats_fixture.h"

namespace veltrani::api {
namespace {

using testing::ChatsFixture;
using testing::write_file;

class JobsListTest : public ChatsFixture {
 protected:
  // A finished research job of `chat`, updated at `updated` (none: no
  // stamp at all).
  void job(std::string_view id, std::string_view chat, std::optional<std::string_view> updated,
           std::string_view delivery = "delivered") {
    std::string text = R"({"id":")" + std::string(id) + R"(","kind":"research","chatId":")" + std::string(chat) +
                       R"(","toolCallId":"call_)" + std::string(id) +
                       R"(","status":"done","activity":"finished","delivery":{"kind":"result","status":")" +
                       std::string(delivery) + R"("},"result":{"brief":"b","sources":[]})";
    if (updated) text += R"(,"updatedAt":")" + std::string(*updated) + R"(")";
    write_file(jobs_dir() / (std::string(id) + ".json"), text + "}");
  }
  std::filesystem::path jobs_dir() { return data.path() / "jobs"; }
  std::vector<std::string> listed_ids(const testing::Reply& reply) {
    std::vector<std::string> out;
    const core::Json body = json(reply);
    for (const auto& j : body["jobs"]) out.push_back(j.value("id", ""));
    return out;
  }
};

TEST_F(JobsListTest, TheSessionIsNamedOnceBySafeId) {
  start();
  job("job_a", "c1", "2024-01-01T10:00:00.000Z");
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  const std::string required = R"({"error":"chatId is required"})";
  const Case cases[] = {
      {"/api/jobs", 400, required},
      {"/api/jobs?chatId=", 400, required},
      {"/api/jobs?chatId=%20%20", 400, required},
      {"/api/jobs?chatId=++", 400, required},
      {"/api/jobs?chatId=a%2Fb", 400, required},
      {"/api/jobs?chatId=a.b", 400, required},
      {"/api/jobs?chatId=c1&chatId=c1", 400, "the query string is malformed"},
      {"/api/jobs?chatId=%zz", 400, "the query string is malformed"},
      {"/api/jobs?chatId=nobody", 200, R"({"jobs":[],"turnInFlight":false})"},
      {"/api/jobs?other=1", 400, required},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = send("GET", c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  auto padded = send("GET", "/api/jobs?chatId=%20c1%09&other=x");
  ASSERT_EQ(padded.status, 200) << padded.body;
  EXPECT_EQ(listed_ids(padded), std::vector<std::string>{"job_a"});
}

TEST_F(JobsListTest, JobsComeNewestFirstAsStored) {
  start();
  job("job_1", "c1", "2024-01-01T10:00:00.000Z");
  job("job_2", "c1", std::nullopt);
  job("job_3", "c1", "2024-01-01T10:05:00.000Z");
  job("job_4", "c1", "2024-01-01T10:02:00.000Z");
  job("job_5", "c1", "2024-01-01T10:02:00.000Z");
  job("job_6", "c2", "2024-01-01T11:00:00.000Z");
  auto reply = send("GET", "/api/jobs?chatId=c1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(listed_ids(reply), (std::vector<std::string>{"job_3", "job_4", "job_5", "job_1", "job_2"}));
  // Each record as its file holds it.
  auto stored = core::parse_json(testing::read_file(jobs_dir() / "job_3.json")).value();
  EXPECT_EQ(json(reply)["jobs"][0], stored);
  EXPECT_EQ(json(reply)["turnInFlight"], false);
}

TEST_F(JobsListTest, ARunningTurnShowsEvenWithoutJobs) {
  start();
  auto turn = state().turns.try_register("c1");
  auto reply = send("GET", "/api/jobs?chatId=c1");
  EXPECT_EQ(reply.body, R"({"jobs":[],"turnInFlight":true})");
  state().turns.unregister("c1", *turn);
}

TEST_F(JobsListTest, AJobsFolderThatCannotBeReadIsAStoreError) {
  start();
  write_file(jobs_dir(), "not a folder");
  auto reply = send("GET", "/api/jobs?chatId=c1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(json(reply)["error"].get<std::string>().rfind("your input could not be saved: ", 0), 0u) << reply.body;
}

// A pending result of a session that no longer exists is acknowledged by
// the sweep at once, so each sweep shows on the record it finds pending.
TEST_F(JobsListTest, ReadsWithin30SecondsSweepOnce) {
  start();
  auto pending = [&] { job("job_1", "gone", "2024-01-01T10:00:00.000Z", "pending"); };
  auto delivery = [&] {
    auto r = state().jobs->load("job_1");
    return r && *r && (*r)->delivery ? std::string(store::to_string((*r)->delivery->status)) : std::string();
  };
  pending();
  auto first = send("GET", "/api/jobs?chatId=gone");
  EXPECT_EQ(json(first)["jobs"][0]["delivery"]["status"], "delivered");
  pending();
  auto second = send("GET", "/api/jobs?chatId=gone");
  EXPECT_EQ(json(second)["jobs"][0]["delivery"]["status"], "pending");

  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  state().run_recovery_sweep(later);
  EXPECT_EQ(delivery(), "delivered");
  pending();
  state().run_recovery_sweep(later + std::chrono::seconds(29));
  EXPECT_EQ(delivery(), "pending");
  state().run_recovery_sweep(later + std::chrono::seconds(30));
  EXPECT_EQ(delivery(), "delivered");
}

}  // namespace
}  // namespace veltrani::api
