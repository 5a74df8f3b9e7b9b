// A tiny PDF writer for the tests: pages of text lines in Helvetica (or
// Symbol, whose letters are Greek), optionally a 1x1 image drawn on the
// page itself or only inside a form object, optionally an encryption
// dictionary whose password is not empty. Offsets and the xref table are
// exact, so the files open without repair.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace veltrani::tools::testpdf {

struct Page {
  std::vector<std::string> lines;  // PDF string bodies, escaped by the caller
  bool symbol_font = false;
  int images = 0;           // drawn directly on the page
  bool image_in_form = false;  // one image drawn only through a form object
  int font_size = 12;
};

struct Options {
  bool encrypted = false;
  std::size_t padding = 0;  // bytes of comment after the header
  std::size_t claimed_count = 0;  // a page tree /Count other than the real one
};

inline std::string make(const std::vector<Page>& pages, Options options = {}) {
  std::vector<std::string> objects;  // object i+1
  auto add = [&](std::string body) {
    objects.push_back(std::move(body));
    return objects.size();
  };
  auto stream = [](std::string_view dict, std::string_view data) {
    return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict, data.size(), data);
  };
  const auto catalog = add("");
  const auto pages_obj = add("");
  const auto helvetica = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const auto symbol = add("<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>");
  const auto image = add(stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                "/BitsPerComponent 8",
                                std::string(1, '\x80')));
  const auto form = add(stream(fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << "
                                           "/XObject << /Im0 {} 0 R >> >>",
                                           image),
                               "q 10 0 0 10 0 0 cm /Im0 Do Q"));
  std::vector<std::size_t> kids;
  for (const auto& p : pages) {
    std::string content = fmt::format("BT /F{} {} Tf 72 720 Td {} TL", p.symbol_font ? 2 : 1, p.font_size,
                                      p.font_size + 4);
    for (std::size_t i = 0; i < p.lines.size(); ++i) content += fmt::format(" ({}) {}", p.lines[i], i ? "'" : "Tj");
    content += " ET";
    for (int i = 0; i < p.images; ++i) content += fmt::format(" q 20 0 0 20 {} 100 cm /Im0 Do Q", 100 + 30 * i);
    if (p.image_in_form) content += " q /Fm0 Do Q";
    const auto contents = add(stream("", content));
    kids.push_back(add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                   "/Resources << /Font << /F1 {} 0 R /F2 {} 0 R >> /XObject << /Im0 {} 0 R /Fm0 {} "
                                   "0 R >> >> >>",
                                   pages_obj, contents, helvetica, symbol, image, form)));
  }
  objects[catalog - 1] = fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages_obj);
  std::string kid_refs;
  for (auto k : kids) kid_refs += fmt::format("{} 0 R ", k);
  objects[pages_obj - 1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kid_refs,
                                       options.claimed_count ? options.claimed_count : kids.size());
  std::size_t encrypt = 0;
  if (options.encrypted) {
    // An owner and user entry that no empty password matches.
    encrypt = add(fmt::format("<< /Filter /Standard /V 1 /R 2 /O <{}> /U <{}> /P -4 >>", std::string(64, 'a'),
                              std::string(64, 'b')));
  }

  std::string out = "%PDF-1.4\n";
  if (options.padding >= 2) out += "%" + std::string(options.padding - 2, 'x') + "\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const auto xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root {} 0 R", objects.size() + 1, catalog);
  if (encrypt) {
    out += fmt::format(" /Encrypt {} 0 R /ID [<{}> <{}>]", encrypt, std::string(32, '1'), std::string(32, '1'));
  }
  out += fmt::format(" >>\nstartxref\n{}\n%%EOF\n", xref);
  return out;
}

}  // namespace veltrani::tools::testpdf
