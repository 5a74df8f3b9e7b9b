// The release feed that the update check reads: one small JSON object
// published with each release, naming its version, notes, date and an
// entry per platform. Members the feed does not define are ignored; a
// member given twice (at the top or inside a platform entry) makes the
// whole feed unreadable, so two readers can never disagree on which one
// counts. Pure: no files, no network.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veltrani::api::routes::updates {

struct PlatformEntry {
  std::optional<std::string> url;       // the release archive
  std::optional<std::string> download;  // the page or installer for people

  // "download" without its surrounding white space when anything is left,
  // else "url" the same way, else nothing.
  std::optional<std::string> human_download() const;
};

struct Feed {
  std::string version;  // as written
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> build_date;
  // A platform key written twice keeps its last entry.
  std::map<std::string, PlatformEntry, std::less<>> platforms;
};

// One JSON value with nothing but white space after it. The error is the
// reader's description ("missing field `version`", "duplicate field `url`",
// "expected value at line 1 column 1", ...).
std::expected<Feed, std::string> parse_feed(std::string_view body);

// The release's day as "YYYY-MM-DD": "pub_date" (a date, or a date and
// time), else the first ten bytes of "buildDate" when they are a date and
// the cut splits no character; none when neither gives one.
std::optional<std::string> release_date(const Feed& feed);

// This build's key in "platforms": its operating system, "-", its
// processor architecture ("linux-x86_64").
std::string_view platform_key();

// White space around it and every leading "v" removed, the form in which a
// version is compared and shown.
std::string_view bare_version(std::string_view text);

}  // namespace veltrani::api::routes::updates
