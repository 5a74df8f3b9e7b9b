#include "providers/sse.h"

#include <cstring>

#include <fmt/format.h>

namespace veltrani::providers {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

ProviderError too_large(std::size_t cap) {
  return ProviderError::other(fmt::format("the stream sent a line or event larger than {} bytes", cap));
}

}  // namespace

std::size_t decode_utf8_lossy(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      std::size_t j = i + 1;
      while (j < n && p[j] < 0x80) ++j;
      out.append(in.data() + i, j - i);
      i = j;
      continue;
    }
    const unsigned char c = p[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) return i;  // may complete with the next chunk
      const unsigned char cc = p[i + k];
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) break;
    }
    if (k == len) {
      out.append(in.data() + i, len);
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return n;
}

std::expected<void, ProviderError> SseParser::push(std::string_view chunk, std::vector<SseEvent>& out) {
  const std::size_t start = buf_.size();
  if (pending_.empty()) {
    const std::size_t used = decode_utf8_lossy(chunk, buf_);
    pending_.assign(chunk.substr(used));
  } else {
    std::string joined = pending_ + std::string(chunk);
    const std::size_t used = decode_utf8_lossy(joined, buf_);
    pending_.assign(std::string_view(joined).substr(used));
  }
  if (!bom_checked_ && buf_.size() > start) {
    // U+FEFF decodes whole or not at all, so the first decoded text of the
    // stream starts with all of it or none of it, however it was chunked.
    bom_checked_ = true;
    if (std::string_view(buf_).substr(start).starts_with(kBom)) buf_.erase(start, kBom.size());
  }

  std::size_t scan = start > pos_ ? start : pos_;
  while (true) {
    const void* nl = std::memchr(buf_.data() + scan, '\n', buf_.size() - scan);
    if (nl == nullptr) break;
    const std::size_t end = static_cast<const char*>(nl) - buf_.data();
    // The line is measured with its carriage returns, as the unfinished
    // tail below is before they can be stripped: otherwise where the stream
    // was cut would decide whether a line just under the cap fails.
    if (end - pos_ > cap_) return std::unexpected(too_large(cap_));
    std::string_view text(buf_.data() + pos_, end - pos_);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    line(text, out);
    if (data_.size() > cap_) return std::unexpected(too_large(cap_));
    pos_ = scan = end + 1;
  }
  if (buf_.size() - pos_ > cap_) return std::unexpected(too_large(cap_));
  // Consumed lines are dropped once per chunk, not once per line, so a chunk
  // holding many events costs one move of the unfinished tail.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return {};
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    if (event_ || has_data_) {
      out.push_back(SseEvent{std::move(event_), std::move(data_)});
      event_.reset();
      data_.clear();
      has_data_ = false;
    }
    return;
  }
  if (text.front() == ':') return;
  std::string_view field = text, value;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
  }
}

}  // namespace veltrani::providers
