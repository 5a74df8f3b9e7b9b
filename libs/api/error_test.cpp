/*
 * Checks failure responses byte for byte. Each row pairs an error made by one of the factories
 * with the status and body it must produce, and a single loop converts and compares them. Since
 * the body is compared as text, the order of its keys counts too.
 */
#include "api/error.h"

#include <gtest/gtest.h>

namespace veltrani::api {
namespace {

TEST(ApiError, EnvelopeBytesStatusAndContentType) {
  struct Case {
    ApiError error;
    int status;
    std::string body;
  } cases[] = {
      {ApiError::message(404, "x"), 404, R"({"error":"x"})"},
      {ApiError::coded(409, "turn_in_flight", "a turn is already running for this session"), 409,
       R"({"error":"a turn is already running for this session","code":"turn_in_flight"})"},
      {ApiError::message(400, ""), 400, R"({"error":""})"},
      {ApiError::from_store(store::StoreError::io("/d/chats/a.json", core::IoError::from_errno(ENOSPC))), 500,
       R"x({"error":"your input could not be saved: I/O error at /d/chats/a.json: No space left on device (os error 28)"})x"},
      {ApiError::unknown_session(), 404, R"({"error":"unknown session","code":"not_found"})"},
  };
  for (const auto& c : cases) {
    auto response = c.error.to_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // The number of headers is checked as well as the one value, so an extra header fails the
    // test.
    ASSERT_EQ(response.headers.fields().size(), 1u) << "nothing but the content type is added";
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
  }
}

}  // namespace
}  // namespace veltrani::api
