// Who may call what through the command bridge: grants of commands (and of
// the host's own operations) to windows by label pattern, for pages of one
// origin. The bridge asks before any handler runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::webview {

struct Grant {
  std::string name;           // for the record ("main-remote")
  std::string label_pattern;  // exact, or a prefix followed by "*"
  std::string origin;         // the serialised origin of the calling page
  std::vector<std::string> commands;
  // For "plugin:opener|open_url": the URL patterns it may open ("https://*").
  std::vector<std::string> url_scopes;
};

enum class Verdict { Allowed, NotAllowed, Unknown };

class Permissions {
 public:
  // Every command any grant could name; a name outside it is unknown.
  void set_known(std::vector<std::string> commands) { known_ = std::move(commands); }
  void add(Grant grant) { grants_.push_back(std::move(grant)); }

  // A window with no grant for its label and origin (a sub-frame's other
  // origin, a page the window strayed to, an unlabelled window) gets
  // Unknown: such a caller learns nothing about the command set.
  Verdict check(std::string_view label, std::string_view origin, std::string_view command) const;
  // The URL scopes the grants give the caller for `command`.
  std::vector<std::string> scopes(std::string_view label, std::string_view origin, std::string_view command) const;

  static bool label_matches(std::string_view pattern, std::string_view label);
  // "https://*" matches every URL that begins "https://"; other patterns
  // match exactly.
  static bool url_matches(std::string_view pattern, std::string_view url);

 private:
  std::vector<std::string> known_;
  std::vector<Grant> grants_;
};

// The ASCII serialisation of a URL's origin ("http://127.0.0.1:8700"), with
// the scheme and host lower-cased and a default port left out; "null" for a
// URL without a host (about:, data:, blob:); none when it does not parse.
std::optional<std::string> origin_of(std::string_view url);
// The URL's scheme, lower-cased; none when it does not parse.
std::optional<std::string> scheme_of(std::string_view url);

}  // namespace veltrani::webview
