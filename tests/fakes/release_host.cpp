/*
 * Runs a small HTTPS server on a loopback port. The constructor sets up the certificate and socket
 * and starts an accepting thread, which gives each connection its own thread for the handshake,
 * one request and one answer. Tests add files while it runs, so a mutex guards the files, the
 * recorded targets and the list of connection threads. The destructor stops the acceptor first and
 * then waits for the connections.
 */
#include "fakes/release_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/http/testing/test_tls.h"

namespace veltrani::fakes {

struct ReleaseHost::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  std::string cert_pem;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> connections;
  std::map<std::string, HostedFile> files;
  std::vector<std::string> requests;

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) answer(ssl);
    // Frees the TLS state only; SSL_set_fd leaves the socket to its caller, hence the separate
    // close.
    SSL_free(ssl);
    ::close(fd);
  }

  static bool write_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
      // SSL_write takes an int length, so a large body goes out in pieces of at most 65536 bytes.
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void answer(SSL* ssl) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4: "/a". A query string stays part of it and has to match the key given to put().
    auto first_space = head.find(' ');
    auto second_space = head.find(' ', first_space + 1);
    std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    HostedFile file;
    bool found = false;
    {
      std::lock_guard lock(mutex);
      // Recorded before the lookup, so targets answered with 404 are listed too.
      requests.push_back(target);
      if (auto it = files.find(target); it != files.end()) {
        // Copied so that the sending below needs no lock: a slow client blocks nobody else, and
        // `before_body` can call put() or requests() without a deadlock.
        file = it->second;
        found = true;
      }
    }
    if (!found) {
      file.status = 404;
      file.content_type = "text/plain";
      file.body = "not found";
    }
    std::string out = fmt::format("HTTP/1.1 {} Scripted\r\ncontent-type: {}\r\nconnection: close\r\n", file.status,
                                  file.content_type);
    std::string_view body = file.body;
    switch (file.length) {
      case HostedFile::Length::Declared:
        out += fmt::format("content-length: {}\r\n", body.size());
        break;
      // With no length given, the client learns where the body ends from the closing connection.
      case HostedFile::Length::Absent:
        break;
      case HostedFile::Length::Zero:
        out += "content-length: 0\r\n";
        body = {};
        break;
      case HostedFile::Length::Cut:
        out += fmt::format("content-length: {}\r\n", body.size());
        // The full size is already declared above: a body of 100 bytes with `cut_after` 40
        // promises 100 and ends after 40.
        body = body.substr(0, file.cut_after);
        break;
    }
    out += "\r\n";
    if (!write_all(ssl, out)) return;
    // Runs on this connection's thread once the head is written, so a test can act between head
    // and body.
    if (file.before_body) file.before_body();
    if (!write_all(ssl, body)) return;
    SSL_shutdown(ssl);
  }

  void accept_loop() {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms timeout lets the loop see `stop` even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

ReleaseHost::ReleaseHost() : impl_(std::make_shared<Impl>()) {
  // A client that gives up mid-body must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  auto cert = http::testing::make_test_cert();
  impl_->cert_pem = cert.cert_pem;
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(impl_->ctx, x);
  SSL_CTX_use_PrivateKey(impl_->ctx, key);
  // The context holds its own references to certificate and key, so these can be released here.
  X509_free(x);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);

  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(impl_->listener, 16);
  // The port was left at 0 for the system to pick a free one; getsockname reads back which it was.
  socklen_t len = sizeof a;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  // The thread gets a plain pointer, which stays valid because the destructor joins it before the
  // state goes away.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ReleaseHost::~ReleaseHost() {
  impl_->stop = true;
  // After this join no connection can be added, so the list taken below is complete.
  impl_->acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    // Joined outside the lock, since a connection still looking up its file needs the same mutex
    // to finish.
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
  ::close(impl_->listener);
  SSL_CTX_free(impl_->ctx);
}

std::uint16_t ReleaseHost::port() const { return impl_->port; }

std::string ReleaseHost::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", impl_->port, path);
}

// The folder must already exist, as the stream creates the file but no directories.
std::filesystem::path ReleaseHost::write_certificate(const std::filesystem::path& folder) const {
  auto path = folder / "release-host.pem";
  std::ofstream(path, std::ios::binary) << impl_->cert_pem;
  return path;
}

void ReleaseHost::put(std::string path, HostedFile file) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier file at the same path; an answer already under way keeps its own copy.
  impl_->files[std::move(path)] = std::move(file);
}

std::vector<std::string> ReleaseHost::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

HostedFile feed_file(std::string body) {
  HostedFile file;
  file.content_type = "application/json";
  file.body = std::move(body);
  return file;
}

}  // namespace veltrani::fakes
