// HTML to Markdown: headings, paragraphs, lists (nested), quotes, code,
// links, images, emphasis, rules and simple tables. Scripts, styles, forms
// and other non-content elements are dropped; white space is collapsed as a
// browser would show it, except inside <pre>.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace veltrani::tools::html {

// Turns a link or image target as written into the one to show (for
// example made absolute against the page's address); empty keeps it.
using LinkResolver = std::function<std::string(std::string_view)>;

// The Markdown of the document's body, trimmed; fails only for a page
// nested too deeply to convert safely.
std::expected<std::string, std::string> html_to_markdown(std::string_view html, const LinkResolver& resolve = {});

}  // namespace veltrani::tools::html
