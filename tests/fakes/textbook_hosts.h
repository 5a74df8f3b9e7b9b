// A loopback stand-in for the four hosts the textbook reader talks to, one
// server with a path prefix per host:
//   "/gh"      the GitHub REST API: the organisation's repository listing
//              (100 a page) and each repository's "collections" listing;
//   "/raw"     the raw-file host: "/openstax/{repo}/main/{path}";
//   "/mirror"  the textbook mirror: the same raw paths, plus the first
//              listing page as "/api/orgs/openstax/repos.json" and the
//              collections listings as "/api/repos/openstax/{repo}/contents/
//              collections.json" (only once `mirror_copies` is on);
//   "/site"    the publisher's site: the book catalogue.
// Answers come from a small model of the organisation's repositories; a
// test scripts failures per host and target, or makes a host hang. Every
// request is recorded with its headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/headers.h"

namespace veltrani::fakes {

enum class TextbookHost { Api, Raw, Mirror, Site };

struct HostReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
};

class TextbookHosts {
 public:
  TextbookHosts();
  ~TextbookHosts();
  TextbookHosts(const TextbookHosts&) = delete;
  TextbookHosts& operator=(const TextbookHosts&) = delete;

  // "http://127.0.0.1:{port}/{prefix}", no trailing "/".
  std::string base(TextbookHost host) const;

  // Lists a repository (in the order added; no files needed).
  void add_repo(std::string repo);
  // A repository file such as "META-INF/books.xml" or
  // "collections/x.collection.xml"; lists the repository too.
  void add_file(std::string repo, std::string path, std::string content);
  void set_catalog(std::string json);
  // The mirror serves copies of everything the raw host and the two
  // mirrored API listings have.
  void mirror_copies(bool on);

  // Replies used in order, one per request for this target (the path after
  // the host's prefix, query included), before the model answers.
  void script(TextbookHost host, std::string target, std::vector<HostReply> replies);
  // Requests to the host get no answer until the fake stops.
  void hang(TextbookHost host);

  struct Seen {
    TextbookHost host;
    std::string target;  // after the prefix
    http::Headers headers;
  };
  std::vector<Seen> requests() const;
  std::vector<std::string> targets(TextbookHost host) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrani::fakes
