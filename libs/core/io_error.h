// The error of every file and random-source operation below the stores: an
// operating-system error number, or a text made here (errno 0) for the few
// failures the system does not name itself.
#pragma once

#include <cerrno>
#include <string>

namespace veltrani::core {

struct IoError {
  int code = 0;      // errno value; 0 for an error made here
  std::string text;  // only for code == 0

  static IoError from_errno(int err) { return IoError{err, {}}; }
  // The current errno.
  static IoError last();
  static IoError custom(std::string text) { return IoError{0, std::move(text)}; }

  // "No such file or directory (os error 2)" for an OS error; the text
  // alone for one made here.
  std::string message() const;

  bool is_not_found() const { return code == ENOENT; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace veltrani::core
