// A release host over HTTPS on loopback: the feed document and the
// packages at fixed paths, under a certificate made when the host starts
// (trusted by the client through a PEM file the host writes). Each answer
// is sent as scripted, length and all: declared, left out (the body ends
// when the connection closes), declared as zero, or declared in full and
// cut off mid-way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::fakes {

struct HostedFile {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  enum class Length { Declared, Absent, Zero, Cut };
  Length length = Length::Declared;
  std::size_t cut_after = 0;  // for Cut: bytes sent before the connection closes
  // Runs on the host's thread after the head went out and before the body;
  // a test holds a download here.
  std::function<void()> before_body = nullptr;
};

class ReleaseHost {
 public:
  ReleaseHost();
  ~ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:{port}{path}".
  std::string url(std::string_view path) const;
  // The host's certificate as PEM, written to `folder`/release-host.pem;
  // answers that file's path.
  std::filesystem::path write_certificate(const std::filesystem::path& folder) const;

  // Answers GET `path` with `file` from now on; any other path gets 404.
  void put(std::string path, HostedFile file);
  // The paths asked for, in order.
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// 200 "application/json" with the feed document.
HostedFile feed_file(std::string body);

}  // namespace veltrani::fakes
