// Walks the lines of a text for a scan that jumps ahead to where a match may
// be (internal to grep). Nothing is stored per line: a jump counts only the
// line feeds it passes, and a line's end is looked for when it is asked for.
// A text of n line feeds has n + 1 lines; the last may be empty.
#pragma once

#include <cstddef>
#include <string_view>

namespace veltrani::tools {

// The line feeds in `text`, counted sixteen bytes at a time.
std::size_t count_line_feeds(std::string_view text);

class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  // At the line that starts at `begin`, known to be line `index`.
  LineCursor(std::string_view text, std::size_t begin, std::size_t index)
      : text_(text), begin_(begin), index_(index) {}

  // Moves to the line that holds byte `at`, a line feed being the last byte
  // of its line. `at` may be the text's size (the last line); it must not be
  // before the current line.
  void seek(std::size_t at);

  // Moves to the next line; false, staying put, on the last one.
  bool next();

  std::size_t index() const { return index_; }  // counting from 0
  std::size_t begin() const { return begin_; }
  std::size_t end() const;  // its line feed, or the text's end
  std::string_view line() const { return text_.substr(begin_, end() - begin_); }

 private:
  std::string_view text_;
  std::size_t begin_ = 0;
  std::size_t index_ = 0;
  mutable std::size_t end_ = npos;  // npos until looked for
  static constexpr std::size_t npos = std::string_view::npos;
};

}  // namespace veltrani::tools
