#include "crash/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

namespace veltrani::crash {
namespace {

class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes, or nothing when `limit` runs out.
  std::optional<std::string> read_to_close(std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return std::nullopt;  // reset: the program died mid-answer
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// A chunked answer's body joined; anything else as it came.
std::string dechunk(const std::string& head, std::string body) {
  std::string lower = head;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("transfer-encoding: chunked") == std::string::npos) return body;
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto eol = body.find("\r\n", at);
    if (eol == std::string::npos) return out;
    const std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (size == 0) return out;
    out.append(body, eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

}  // namespace

Answer send(std::uint16_t port, const std::string& token, const Request& request, std::chrono::milliseconds limit) {
  Socket socket(port);
  if (!socket.ok()) return {};
  std::string head = request.method + " " + request.path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
                     "authorization: Bearer " + token + "\r\n";
  if (!request.body.empty()) head += "content-type: " + request.content_type + "\r\n";
  if (!request.body.empty() || request.method != "GET") {
    head += "content-length: " + std::to_string(request.body.size()) + "\r\n";
  }
  head += "\r\n";
  const std::size_t piece = request.piece == 0 ? request.body.size() : request.piece;
  std::string_view rest = request.body;
  std::string first = head + std::string(rest.substr(0, piece));
  rest.remove_prefix(std::min(piece, rest.size()));
  if (!socket.write_all(first)) return {};
  if (request.started != nullptr) ++*request.started;
  while (!rest.empty()) {
    std::this_thread::sleep_for(request.pause);
    if (!socket.write_all(rest.substr(0, piece))) return {};
    rest.remove_prefix(std::min(piece, rest.size()));
  }
  auto reply = socket.read_to_close(limit);
  if (!reply || reply->size() < 12 || !reply->starts_with("HTTP/1.1 ")) return {};
  const auto end = reply->find("\r\n\r\n");
  if (end == std::string::npos) return {};
  Answer answer;
  answer.status = std::atoi(reply->c_str() + 9);
  answer.body = dechunk(reply->substr(0, end), reply->substr(end + 4));
  return answer;
}

std::pair<std::string, std::string> multipart_file(const std::string& part, const std::string& filename,
                                                   const std::string& bytes) {
  const std::string boundary = "crash-boundary-7d3f9a";
  std::string body = "--" + boundary + "\r\ncontent-disposition: form-data; name=\"" + part + "\"; filename=\"" + filename +
                     "\"\r\ncontent-type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

}  // namespace veltrani::crash
