/*
 * Runs the loopback HTTP server that catches a sign-in redirect. CallbackServer::bind opens a
 * listener on a free port and spawns accept_loop, which starts one serve_connection task for each
 * client; that task reads a head, has handle_request judge it and writes the answer. An accepted
 * redirect travels through a one-slot channel to receive. The loop and the connections share one
 * Shared object, whose consumed flag is guarded by its mutex and lets a single redirect through. A
 * cancellation token ends the waits when the server is dropped.
 */
#include "providers/chatgpt/callback.h"

#include <algorithm>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"
#include "platform/tcp/tcp.h"

namespace veltrani::providers::chatgpt {

namespace callback {

namespace {

constexpr std::string_view kAccepted = "Sign-in received. You can close this tab and return to the app.";
constexpr std::string_view kUnverified = "The sign-in response could not be verified.";
constexpr std::string_view kNotFound = "Not found.";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char can hold for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives -1 for a character that is not a hex digit, which form_decode uses to leave a stray "%"
// alone.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, a "%" without
// two hex digits stays as it is, invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. It goes straight to the output and is not
      // looked at again, so it does not turn into a space.
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // UTF-8 is repaired only after the whole string is decoded, because one character may be spread
  // over several "%" escapes.
  return core::utf8::lossy(out);
}

// Looks at every byte even after a mismatch, so the time taken does not show how much of the state
// was right. A different length does return early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The query is kept still percent-encoded, since decoding before the split at "&" and "=" would
// let escaped separators break up values.
struct Target {
  bool right = false;
  std::string query;
};

// Resolving against the server's own address lets a bare path and an absolute URL take the same
// checks. A target that fails to parse, including an empty one, yields right = false and so a 404.
Target resolve_target(std::string_view target, std::string_view authority) {
  const std::string base_text = fmt::format("http://{}", authority);
  auto base = boost::urls::parse_uri(base_text);
  auto ref = boost::urls::parse_uri_reference(target);
  if (!base || !ref) return {};
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *ref, resolved)) return {};
  Target out;
  // A URL without a port means port 80, so an absolute target that omits the port fails the
  // authority comparison unless the server really listens on 80.
  const std::string port = resolved.has_port() ? std::string(resolved.port()) : "80";
  out.right = resolved.scheme() == "http" && resolved.encoded_host() == "127.0.0.1" &&
              fmt::format("{}:{}", std::string_view(resolved.encoded_host()), port) == authority &&
              resolved.encoded_path() == "/auth/callback";
  if (resolved.has_query()) out.query = std::string(resolved.encoded_query());
  return out;
}

}  // namespace

bool head_complete(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

std::string http_response(int status, std::string_view body) {
  // Any status other than 200 and 400 gets the phrase "Not Found".
  const std::string_view reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Content-Security-Policy: default-src 'none'\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, reason, body.size(), body);
}

// Method, host, target and an already used server are judged first and answer 404; the query is
// judged afterwards and answers 400. Just the path that reaches the end marks the server as
// consumed, so a bad request leaves it open for the right one.
std::string handle_request(std::string_view request, Shared& shared) {
  const std::size_t eol = request.find('\n');
  std::string_view line = request.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Splits the request line at runs of whitespace. The first word is the method and the second the
  // target; missing words become empty views and fail the checks below.
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  const std::string_view method = words.empty() ? std::string_view() : words[0];
  const std::string_view target_text = words.size() > 1 ? words[1] : std::string_view();

  // The first Host header found ends the search. Names compare without regard to case, and blanks
  // around the value are trimmed.
  std::optional<std::string_view> host;
  if (eol != std::string_view::npos) {
    std::string_view rest = request.substr(eol + 1);
    while (!rest.empty() && !host) {
      const std::size_t next = rest.find('\n');
      std::string_view header = rest.substr(0, next);
      // The rest is advanced before the line is examined, so the continue below cannot loop
      // forever on a line without a colon.
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
      const std::size_t colon = header.find(':');
      if (colon == std::string_view::npos) continue;
      if (iequals(trim(header.substr(0, colon)), "host")) host = trim(header.substr(colon + 1));
    }
  }

  const Target target = resolve_target(target_text, shared.authority);
  const bool host_right = host && *host == shared.authority;
  bool consumed;
  {
    // An early look that spares a used server the query parsing. It is not decisive, because
    // another connection may be accepted once the lock is released; the check is repeated below.
    std::lock_guard lock(shared.mutex);
    consumed = shared.consumed;
  }
  if (method.size() != 3 || consumed || method != "GET" || !host_right || !target.right)
    return http_response(404, kNotFound);

  // Occurrences are counted because a repeated key would otherwise silently overwrite the earlier
  // value.
  std::size_t n_state = 0, n_code = 0, n_client = 0, n_error = 0;
  std::optional<std::string> state;
  CallbackParams params;
  std::string_view query = target.query;
  // For "a=1&b=2" the first round takes "a=1" and leaves "b=2"; the second finds no "&", takes the
  // rest and clears more. Empty pairs, as in "a=1&&b=2", are skipped.
  for (bool more = !query.empty(); more;) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    more = amp != std::string_view::npos;
    if (more) query.remove_prefix(amp + 1);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      // The key is decoded before it is compared, so "st%61te" counts as "state". A key without
      // "=" is present with an empty value.
      const std::string key = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (key == "state") ++n_state, state = std::move(value);
      else if (key == "code") ++n_code, params.code = std::move(value);
      else if (key == "client_id") ++n_client, params.client_id = std::move(value);
      else if (key == "error") ++n_error, params.error = std::move(value);
    }
  }
  if (n_state > 1 || n_code > 1 || n_client > 1 || n_error > 1) return http_response(400, kUnverified);
  if (!state || !constant_time_equal(*state, shared.expected_state)) return http_response(400, kUnverified);
  {
    // Testing and setting the flag under one lock is what makes exactly one of several
    // simultaneous valid redirects win; the others get 404.
    std::lock_guard lock(shared.mutex);
    if (shared.consumed) return http_response(404, kNotFound);
    shared.consumed = true;
  }
  // The slot holds one; a second value cannot come (consumed), so a full
  // slot only means nobody took the first.
  (void)shared.sender.try_send(std::move(params));
  return http_response(200, kAccepted);
}

namespace {

// One deadline covers the whole head, and each read gets just the time that is left, so a client
// sending a byte now and then cannot stretch it. Callers get an error for a timeout, a stop, an
// oversized head or an early end of input.
rt::Task<std::expected<std::string, rt::WaitError>> read_head(tcp::Stream stream, rt::CancellationToken stop) {
  std::string buffer;
  buffer.reserve(kInitialBuffer);
  const auto deadline = rt::Clock::now() + kReadDeadline;
  while (!head_complete(buffer)) {
    // Tested only while the head is incomplete, so a head whose last piece finishes it is accepted
    // even if that piece crosses the limit.
    if (buffer.size() > kMaxHead) co_return std::unexpected(rt::WaitError::Cancelled);
    const auto left = deadline - rt::Clock::now();
    if (left <= rt::Duration::zero()) co_return std::unexpected(rt::WaitError::TimedOut);
    auto read = stream.read_some(kReadPiece);
    auto piece = co_await rt::with_timeout(std::move(read), left, stop);
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece || (*piece)->empty()) co_return std::unexpected(rt::WaitError::Cancelled);
    buffer += **piece;
  }
  co_return buffer;
}

// The stream is passed to read_head by value and used again afterwards, so copies must refer to
// the same connection.
rt::Task<void> serve_connection(tcp::Stream stream, std::shared_ptr<Shared> shared, rt::CancellationToken stop) {
  auto head = co_await read_head(stream, stop);
  if (!head) {
    stream.shutdown_and_close();
    co_return;
  }
  std::string answer = handle_request(core::utf8::lossy(*head), *shared);
  // The answer is not raced: it is short and the peer is reading.
  shared.reset();
  // This connection has let go of Shared by now, so a browser slow to read its answer cannot delay
  // the closing of the channel.
  auto written = stream.write_all(std::move(answer));
  auto wrote = co_await rt::with_timeout(std::move(written), kReadDeadline, stop);
  (void)wrote;
  stream.shutdown_and_close();
}

// Holding Shared here keeps the channel open while new clients can still arrive. A failed accept
// ends the loop just as cancellation does; connections already started hold their own reference
// and carry on until they finish or are stopped.
rt::Task<void> accept_loop(tcp::Listener listener, std::shared_ptr<Shared> shared, rt::CancellationToken stop) {
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto accepting = listener.accept();
    auto accepted = co_await rt::race(std::move(accepting), stop);
    if (!accepted || !*accepted) break;
    rt::spawn(ex, serve_connection(std::move(**accepted), shared, stop));
  }
  listener.close();
}

}  // namespace
}  // namespace callback

rt::Task<std::expected<CallbackServer, std::string>> CallbackServer::bind(std::string expected_state) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which must then be read back, since both the redirect
  // address and the Host check depend on it.
  auto listener = tcp::Listener::bind(ex, "127.0.0.1", 0);
  if (!listener) co_return std::unexpected(fmt::format("loopback listener bind failed: {}", listener.error()));
  auto port = listener->local_port();
  if (!port) co_return std::unexpected(fmt::format("loopback listener address: {}", port.error()));
  std::string authority = fmt::format("127.0.0.1:{}", *port);
  // The redirect address is built before the authority is moved into Shared on the next statement.
  auto inner = std::make_unique<Inner>(fmt::format("http://{}/auth/callback", authority));
  auto shared = std::make_shared<callback::Shared>(std::move(expected_state), std::move(authority), inner->receiver);
  // The loop gets the token that Inner cancels on destruction, which is how dropping the server
  // reaches the spawned tasks.
  rt::spawn(ex, callback::accept_loop(std::move(*listener), std::move(shared), inner->stop));
  co_return CallbackServer(std::move(inner));
}

rt::Task<std::optional<CallbackParams>> CallbackServer::receive(rt::CancellationToken cancel) const {
  return inner_->receiver.recv(cancel);
}

}  // namespace veltrani::providers::chatgpt
