#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/http_server/server.h"
#include "platform/http_server/tls_context.h"

namespace veltrani::http::server {

namespace asio = boost::asio;

// ---------------------------------------------------------------- TLS set-up

std::string TlsError::message() const {
  switch (kind) {
    case Kind::Certificate:
      return "could not read the TLS certificate " + path + ": " + reason;
    case Kind::PrivateKey:
      return "could not read the TLS private key " + path + ": " + reason;
    case Kind::Pair:
      return "the TLS certificate and key do not form a usable pair: " + reason;
  }
  return reason;
}

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;

namespace {

std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : text;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioDeleter> memory_bio(std::string_view text) {
  return std::unique_ptr<BIO, BioDeleter>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                  void*) {
  static const unsigned char kOffer[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOffer, sizeof kOffer, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return out.str();
}

}  // namespace

std::expected<std::shared_ptr<const TlsConfig>, TlsError> TlsConfig::load(const std::string& cert_path,
                                                                           const std::string& key_path) {
  auto cert = read_file(cert_path);
  if (!cert) return std::unexpected(TlsError{TlsError::Kind::Certificate, cert_path, cert.error()});
  auto key = read_file(key_path);
  if (!key) return std::unexpected(TlsError{TlsError::Kind::PrivateKey, key_path, key.error()});
  return from_pem(*cert, *key, cert_path, key_path);
}

std::expected<std::shared_ptr<const TlsConfig>, TlsError> TlsConfig::from_pem(std::string_view cert_pem,
                                                                              std::string_view key_pem,
                                                                              std::string_view cert_name,
                                                                              std::string_view key_name) {
  ERR_clear_error();
  auto cert_error = [&](std::string reason) {
    return std::unexpected(TlsError{TlsError::Kind::Certificate, std::string(cert_name), std::move(reason)});
  };
  std::vector<std::unique_ptr<X509, X509Deleter>> chain;
  {
    auto bio = memory_bio(cert_pem);
    // Blocks with other labels are skipped by the reader.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) chain.emplace_back(x);
    unsigned long last = ERR_peek_last_error();
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
      return cert_error(openssl_reason());
    }
    ERR_clear_error();
  }
  if (chain.empty()) return cert_error("no PEM certificate found");

  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  {
    auto key_error = [&](std::string reason) {
      return std::unexpected(TlsError{TlsError::Kind::PrivateKey, std::string(key_name), std::move(reason)});
    };
    bool has_key_block = false;
    for (std::string_view label : {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
                                   "-----BEGIN EC PRIVATE KEY-----"}) {
      has_key_block |= key_pem.find(label) != std::string_view::npos;
    }
    if (!has_key_block) return key_error("no PEM private key found");
    auto bio = memory_bio(key_pem);
    // A key protected by a passphrase fails here rather than prompting.
    auto no_passphrase = [](char*, int, int, void*) -> int { return 0; };
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    if (!key) return key_error(openssl_reason());
  }

  auto impl = std::make_unique<Impl>();
  SSL_CTX* ctx = impl->context.native_handle();
  auto pair_error = [] { return std::unexpected(TlsError{TlsError::Kind::Pair, {}, openssl_reason()}); };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) return pair_error();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return pair_error();
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return pair_error();
  if (SSL_CTX_check_private_key(ctx) != 1) return pair_error();
  SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(impl)));
}

}  // namespace veltrani::http::server
