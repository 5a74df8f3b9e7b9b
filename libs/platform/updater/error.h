// The updater's one error type. Its kind tells the page which sentence to
// show: every fault of the signature or the key is of the signature kind,
// everything else (configuration, network, feed, files) of another.
#pragma once

#include <string>

namespace veltrani::updater {

struct UpdaterError {
  enum class Kind {
    Signature,  // the signature or the key is malformed, wrong or names another version
    Config,     // the updater's settings cannot be used
    Network,    // the host could not be reached, or answered with an error status
    Feed,       // the release feed cannot be read
    Install,    // the package cannot be unpacked or swapped in; nothing was changed
  };
  Kind kind = Kind::Install;
  std::string text;

  bool is_signature() const { return kind == Kind::Signature; }
  const std::string& message() const { return text; }
};

}  // namespace veltrani::updater
