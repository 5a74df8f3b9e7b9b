/*
 * Runs MultipartReader over in-memory bodies that use the boundary XyZ. PieceReader cuts a body
 * into chunks of a chosen size, and read_all alternates next_part and read until the end,
 * collecting the parts or stopping at the first error. The tests vary chunk size, content and
 * damage, and check the parsing of the boundary parameter separately.
 */
#include "platform/http_server/multipart.h"

#include <gtest/gtest.h>

#include "platform/rt/runtime.h"

namespace veltrani::http::server {
namespace {

// Hands a body out in pieces of a fixed size, as a connection would.
class PieceReader : public BodyReader {
 public:
  // piece must be above zero, otherwise next would hand out empty strings without end.
  PieceReader(std::string body, std::size_t piece) : body_(std::move(body)), piece_(piece) {}
  rt::Task<std::expected<std::optional<std::string>, BodyError>> next() override {
    if (at_ >= body_.size()) co_return std::optional<std::string>();
    // substr stops at the end of the body, so the last piece may be shorter; at_ advances by the
    // length really taken.
    std::string out = body_.substr(at_, piece_);
    at_ += out.size();
    co_return out;
  }

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
  // The longest single result of read, which shows whether content was gathered up before being
  // handed out.
  std::size_t largest_piece = 0;
};

std::expected<std::vector<Part>, std::string> read_all(rt::Runtime& runtime, std::string body, std::size_t piece) {
  // The inputs are by-value parameters, not captures, so they live in the coroutine's own frame.
  auto task = [](std::string body, std::size_t piece) -> rt::Task<std::expected<std::vector<Part>, std::string>> {
    MultipartReader reader(std::make_shared<PieceReader>(std::move(body), piece), "XyZ");
    std::vector<Part> parts;
    for (;;) {
      auto head = co_await reader.next_part();
      if (!head) co_return std::unexpected(head.error().text);
      if (!*head) co_return parts;
      Part p{(*head)->name, (*head)->filename, (*head)->content_type, {}, 0};
      for (;;) {
        auto data = co_await reader.read();
        if (!data) co_return std::unexpected(data.error().text);
        // Nothing from read ends this part only; nothing from next_part ends the body.
        if (!*data) break;
        p.largest_piece = std::max(p.largest_piece, (*data)->size());
        p.data += **data;
      }
      parts.push_back(std::move(p));
    }
  };
  return runtime.block_on(task(std::move(body), piece));
}

std::string part(std::string_view disposition, std::string_view data, std::string_view type = "") {
  std::string out = "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
  if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
  // The final line break belongs to the delimiter that follows, not to the data, so a caller must
  // append another part or "--XyZ--".
  return out + "\r\n" + std::string(data) + "\r\n";
}

TEST(Multipart, PartsSurviveAnySplitOfTheBody) {
  rt::Runtime runtime{1, 1};
  // Data that nearly contains the delimiter must come through unchanged.
  std::string tricky = "a\r\n--XyY\r\n--Xy\rZ--XyZ-not-at-line-start";
  std::string body = "preamble\r\n" + part(R"(form-data; name="note")", "hello") +
                     part(R"(form-data; name="file"; filename="a \"b\".pdf")", tricky, "application/pdf") +
                     part(R"(form-data; name="empty")", "") + "--XyZ--\r\nepilogue";
  // Size 1 splits the delimiter at every position, 7 is the delimiter's exact length with its line
  // break, and 100000 delivers the whole body at once.
  for (std::size_t piece : {1, 2, 3, 7, 64, 100000}) {
    SCOPED_TRACE(piece);
    auto parts = read_all(runtime, body, piece);
    ASSERT_TRUE(parts.has_value()) << parts.error();
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "note");
    EXPECT_EQ((*parts)[0].data, "hello");
    EXPECT_FALSE((*parts)[0].filename.has_value());
    EXPECT_EQ((*parts)[1].filename, "a \"b\".pdf");
    EXPECT_EQ((*parts)[1].content_type, "application/pdf");
    EXPECT_EQ((*parts)[1].data, tricky);
    EXPECT_EQ((*parts)[2].data, "");
  }
}

TEST(Multipart, ALargePartStreamsInBoundedPieces) {
  rt::Runtime runtime{1, 1};
  std::string big(8 << 20, 'q');
  // Each '\r' could begin a delimiter. As 4093 does not divide 65536, they fall at shifting
  // offsets within the pieces, which exercises the bytes that read holds back.
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = '\r';
  auto parts = read_all(runtime, part(R"(form-data; name="f"; filename="big.bin")", big) + "--XyZ--", 65536);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  ASSERT_EQ(parts->size(), 1u);
  // EXPECT_EQ would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE((*parts)[0].data == big);
  // A reader that gathered the 8 MiB part whole would fail here. The bound exceeds one 65536-byte
  // piece because bytes held back from one piece are added to the next.
  EXPECT_LE((*parts)[0].largest_piece, 2 * 65536u);
}

TEST(Multipart, TruncatedOrMalformedBodiesAreErrors) {
  rt::Runtime runtime{1, 1};
  const char* bodies[] = {
      "",                                                   // no boundary at all
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n",  // ends in the headers
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nabc",  // ends in the data
      "--XyZ\r\nno colon here\r\n\r\nabc\r\n--XyZ--",
      "--XyZjunk\r\n\r\nabc\r\n--XyZ--",
  };
  // Pieces of 5 bytes are shorter than the delimiter, so errors must also surface after several
  // refills.
  for (const char* body : bodies) EXPECT_FALSE(read_all(runtime, body, 5).has_value()) << body;
}

TEST(Multipart, BoundaryComesFromTheContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  // Covers a type in mixed case, a parameter ahead of the boundary, and a quoted value containing
  // a space.
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipart_boundary("application/json; boundary=abc"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  // One character over the limit of 70.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')), std::nullopt);
}

}  // namespace
}  // namespace veltrani::http::server
