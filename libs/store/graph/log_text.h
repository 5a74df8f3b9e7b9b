// LogText: a whole log in memory for the merged reads (internal to this
// module), read on a few threads and cut into parts of whole lines that can
// be read on a few threads. Every line is followed in memory by at least
// simdjson's padding, so that a parser may read past its end.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "store/errors/store_error.h"

namespace veltrani::store {

class LogText {
 public:
  LogText() = default;
  LogText(LogText&&) noexcept = default;
  LogText& operator=(LogText&&) noexcept = default;
  ~LogText();

  // An absent file reads as an empty text. A file that shrinks while it is
  // read gives what was there; one that grows gives its first bytes.
  static std::expected<LogText, StoreError> read(const std::filesystem::path& path);

  std::string_view text() const { return {bytes_.get(), size_}; }

  // How many parts a text of this size is best read in: one per few
  // hundred kilobytes, at most a few (two at least where that many bytes
  // allow, whatever the cores).
  static std::size_t part_count(std::size_t bytes);

  // The text cut into `count` parts (some may be empty), each one whole
  // lines, each cut just after a line feed near an even share.
  std::vector<std::string_view> parts(std::size_t count) const;

 private:
  // The bytes come from a spare buffer kept by the process when it has
  // room (and go back to it): the map's logs are read on every map read,
  // and fresh memory costs a page fault for every page the read fills.
  static std::unique_ptr<char[]> take_buffer(std::size_t bytes, std::size_t& capacity);

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace veltrani::store
