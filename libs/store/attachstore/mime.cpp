/*
 * Maps a name's extension to a MIME type through a fixed table, and sorts a file into PDF, image,
 * text or unsupported by testing its first bytes and its name in a fixed order. Both entry points
 * take the extension from the same helper, so they agree on what a name's extension is. Nothing
 * here keeps state.
 */
#include "store/attachstore/mime.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace veltrani::store::attachstore {
namespace {

// Slashes are not treated specially: "release.old/readme" gives "old/readme", which matches no
// table row, and ".md" gives "md".
std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

using Row = std::pair<std::string_view, std::string_view>;

// Keys are compared exactly with a lower-cased extension, so a new row needs a lower-case key
// without the dot.
constexpr std::array kTypes = std::to_array<Row>({
    {"c", "text/x-c"},
    {"h", "text/x-c"},
    {"m", "text/x-matlab"},
    {"r", "text/x-r"},
    {"cc", "text/x-c++"},
    {"cpp", "text/x-c++"},
    {"hpp", "text/x-c++"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"ts", "text/x-typescript"},
    {"py", "text/x-python"},
    {"rs", "text/x-rust"},
    {"java", "text/x-java"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"text", "text/plain"},
    {"tex", "text/x-tex"},
    {"sty", "text/x-tex"},
    {"cls", "text/x-tex"},
    {"bib", "text/x-tex"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"ipynb", "application/x-ipynb+json"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"rtf", "application/rtf"},
    {"epub", "application/epub+zip"},
    {"zip", "application/zip"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
});

// Containers and formats the tutor cannot read whatever their bytes are.
constexpr std::array<std::string_view, 10> kUnreadable{"docx", "pptx", "xlsx", "epub", "doc",
                                                       "ppt",  "xls",  "odt",  "rtf",  "zip"};

bool starts_with(std::string_view head, std::string_view signature) { return head.starts_with(signature); }

// WebP is tested in two places: "RIFF" at bytes 0 to 3 and "WEBP" at 8 to 11, with the four bytes
// between ignored. "RIFF1234WAVE" therefore fails. The length test comes first because substr
// throws when its start lies past the end.
bool image_signature(std::string_view head) {
  if (head.size() < 3) return false;
  return starts_with(head, "\xFF\xD8\xFF") || starts_with(head, "\x89PNG") || starts_with(head, "GIF8") ||
         (head.size() >= 12 && starts_with(head, "RIFF") && head.substr(8, 4) == "WEBP");
}

}  // namespace

// The view returned points into the table's string literals, not into the local `ext`, so it stays
// valid for the whole run.
std::optional<std::string_view> mime_for(std::string_view name) {
  std::string ext = extension_of(name);
  if (ext.empty()) return std::nullopt;
  auto it = std::find_if(kTypes.begin(), kTypes.end(), [&](const Row& r) { return r.first == ext; });
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

// The order of the tests is the rule: each return relies on the earlier ones having failed.
ReadAs classify(std::string_view name, std::string_view head) {
  const std::string ext = extension_of(name);
  if (starts_with(head, "%PDF-")) return ReadAs::Pdf;
  // An empty file has no bytes that contradict its name.
  if (ext == "pdf" && head.empty()) return ReadAs::Pdf;
  // "BM" is two ordinary letters that can open a text, so it counts only together with the bmp
  // extension.
  if (image_signature(head) || (starts_with(head, "BM") && ext == "bmp")) return ReadAs::Image;
  // Reached with a non-empty head that has neither a PDF nor an image signature; PNG bytes named
  // "a.pdf" have already returned Image.
  if (ext == "pdf") return ReadAs::Unsupported;
  if (auto mime = mime_for(name); mime && (mime->starts_with("audio/") || mime->starts_with("video/"))) {
    return ReadAs::Unsupported;
  }
  if (std::find(kUnreadable.begin(), kUnreadable.end(), ext) != kUnreadable.end()) return ReadAs::Unsupported;
  // Looks at the head alone, so a NUL further into the file does not change the answer. UTF-16
  // text with ASCII letters contains NULs and ends here.
  if (head.find('\0') != std::string_view::npos) return ReadAs::Unsupported;
  return ReadAs::Text;
}

}  // namespace veltrani::store::attachstore
