/*
 * Decides bridge calls by walking a flat list of grants: one applies when its origin equals the
 * caller's and its label pattern fits, and its command list then settles the call. Origins are
 * compared as plain strings, so grants and callers must both use the spelling that origin_of()
 * produces.
 */
#include "platform/webview/permissions.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace veltrani::webview {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

}  // namespace

bool Permissions::label_matches(std::string_view pattern, std::string_view label) {
  // The star counts only as the last character: "verify-*" takes "verify-0" and "verify-" but not
  // "verify", and a lone "*" takes every label.
  if (!pattern.empty() && pattern.back() == '*') return label.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == label;
}

bool Permissions::url_matches(std::string_view pattern, std::string_view url) {
  return label_matches(pattern, url);
}

Verdict Permissions::check(std::string_view label, std::string_view origin, std::string_view command) const {
  bool any = false;
  for (const auto& g : grants_) {
    if (g.origin != origin || !label_matches(g.label_pattern, label)) continue;
    any = true;
    // Grants only add rights, so the first hit decides and their order does not matter.
    if (contains(g.commands, command)) return Verdict::Allowed;
  }
  // A refusal is admitted only to a caller that holds some grant; otherwise even a known command
  // looks unknown.
  if (any && contains(known_, command)) return Verdict::NotAllowed;
  return Verdict::Unknown;
}

std::vector<std::string> Permissions::scopes(std::string_view label, std::string_view origin,
                                             std::string_view command) const {
  std::vector<std::string> out;
  for (const auto& g : grants_) {
    if (g.origin != origin || !label_matches(g.label_pattern, label) || !contains(g.commands, command)) continue;
    out.insert(out.end(), g.url_scopes.begin(), g.url_scopes.end());
  }
  return out;
}

std::optional<std::string> scheme_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  return lower(parsed->scheme());
}

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  std::string scheme = lower(parsed->scheme());
  if (scheme == "blob" || scheme == "about" || scheme == "data" || scheme == "javascript" || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    return std::string("null");
  }
  std::string out = scheme + "://" + lower(parsed->encoded_host());
  if (parsed->has_port()) {
    std::string_view port = parsed->port();
    // Leading zeros do not make another port.
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (!port.empty() && port != default_port(scheme)) out += ":" + std::string(port);
  }
  return out;
}

}  // namespace veltrani::webview
