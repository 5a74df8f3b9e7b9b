/*
 * Runs HTTP requests for coroutines on one background thread that drives a curl multi handle.
 * `Client::send` prepares an easy handle, queues the transfer with the engine and waits for the
 * head; `Response::next_chunk` then takes body pieces from a bounded buffer that curl's callbacks
 * fill. A transfer's mutex guards the state both sides share, and the engine's mutex guards the
 * queues for submitting, aborting and resuming. Once a transfer is submitted, its easy handle
 * belongs to the engine's thread, so other threads ask through the queues and wake it.
 */
#include "platform/http/client.h"
#include "platform/http/signal.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace veltrani::http {

namespace asio = boost::asio;

namespace detail {

namespace {

// Several clients may be created at once from different threads; call_once lets one of them
// initialise curl while the others wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure curl returns null and leaves the old list intact, still owned by `list`. On success
// the new head is usually the same pointer as the old one, so it is released first; a plain reset
// would free the list it is about to hold.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// A line break inside a header or method would end its line and let the remainder be sent as a
// line of its own.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The buffer's text describes this particular failure and is preferred; when it is empty, curl's
// general text for the code is used. A connect that runs out of time counts as Timeout, not
// Connect, because curl reports it with the timeout code.
ClientError error_from(CURLcode code, const char* errbuf) {
  ClientError::Kind kind = ClientError::Kind::Other;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = ClientError::Kind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = ClientError::Kind::Timeout;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      kind = ClientError::Kind::Setup;
      break;
    default:
      break;
  }
  std::string text = (errbuf && *errbuf) ? errbuf : curl_easy_strerror(code);
  return {kind, std::move(text)};
}

ClientError aborted() { return {ClientError::Kind::Aborted, "request was aborted"}; }

// Certificates trusted beside the system's store (ClientOptions::
// extra_trust_pem); read once when the client is made.
struct TrustAnchors {
  // Each pointer is owned and freed once, which is why copying is deleted.
  std::vector<X509*> certs;
  TrustAnchors() = default;
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;
  ~TrustAnchors() {
    for (X509* c : certs) X509_free(c);
  }
};

std::expected<std::unique_ptr<TrustAnchors>, ClientError> read_anchors(const std::string& path) {
  auto setup = [&](std::string why) {
    return std::unexpected(ClientError{ClientError::Kind::Setup, "trust anchors " + path + ": " + why});
  };
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return setup("cannot be read");
  auto anchors = std::make_unique<TrustAnchors>();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) anchors->certs.push_back(cert);
  BIO_free(bio);
  // The read loop ends on a failed read, at the end of the file as well, and that leaves an entry
  // in OpenSSL's error queue for this thread. It is cleared so that a later TLS call does not
  // report it.
  ERR_clear_error();
  if (anchors->certs.empty()) return setup("no PEM certificate found");
  return anchors;
}

// curl hands over each new connection's OpenSSL context, already loaded
// with the system's store and set to verify: the anchors join that store.
CURLcode add_anchors(CURL*, void* ssl_ctx, void* user) {
  auto* anchors = static_cast<const TrustAnchors*>(user);
  // The store is borrowed from the context and must not be freed here. Adding a certificate takes
  // a reference of its own, so the anchors stay valid for the next connection.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : anchors->certs) {
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();  // already there
  }
  return CURLE_OK;
}

// One numeric address a pinned request may connect to.
struct PinnedAddress {
  // Address bytes in network order as inet_pton writes them: AF_INET uses the first 4, AF_INET6
  // all 16.
  int family = 0;
  unsigned char bytes[16] = {};
};

}  // namespace

// The state of one request, shared by its awaiting coroutine and the
// transfer thread. Fields marked (thread) are touched by the transfer thread
// alone; the rest are guarded by `mu`.
class Transfer {
 public:
  // The engine sets `easy` to null wherever it cleans the handle up, so it is not freed twice. The
  // members go after this body has run, so the handle is gone before the lists and buffers it
  // points at.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    // Only after the easy handle, which may still point at it.
    if (share) curl_share_cleanup(share);
  }

  // (thread)
  CURL* easy = nullptr;
  // A pinned request's own name cache and connection pool, so that its pin
  // never outlives it nor reaches any other request of the same client.
  CURLSH* share = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;
  // curl sends straight from this string without a copy, so it must not change or move while the
  // handle exists.
  std::string body;
  Slist header_list;
  Slist resolve_list;
  std::vector<PinnedAddress> pinned;
  bool pinning = false;
  Headers pending_headers;
  // Set before the transfer is submitted and constant afterwards; `next_chunk` reads it as well.
  std::size_t max_buffered = 0;

  std::mutex mu;
  // Goes to true once. From then on status, headers and effective_url are complete and no longer
  // change.
  bool head_ready = false;
  int status = 0;
  Headers headers;
  std::string effective_url;
  std::deque<std::string> chunks;
  // The total size of `chunks`: `on_body` adds to it and `next_chunk` subtracts, both under the
  // lock.
  std::size_t buffered = 0;
  bool paused = false;
  // No more data will come, but `chunks` may still hold pieces to be read.
  bool finished = false;
  bool aborted = false;
  std::optional<ClientError> error;

  // Wakes the coroutine awaiting this transfer.
  std::shared_ptr<Signal> signal = Signal::create();
  void notify() { signal->notify(); }
  rt::Task<bool> wait() { return signal->wait(); }
};

// The transfer thread: one curl multi handle driven by curl_multi_poll, fed
// through queues and woken by curl_multi_wakeup.
class Engine {
 public:
  Engine(ClientOptions options, std::unique_ptr<TrustAnchors> anchors)
      : options_(std::move(options)), anchors_(std::move(anchors)) {}
  // The thread has to be joined before `active_` is touched, since until then it belongs to that
  // thread. The handles are taken out before the multi handle is destroyed, and each `easy` is
  // nulled so that the transfer's destructor leaves it alone.
  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
      t->easy = nullptr;
    }
    if (multi_) curl_multi_cleanup(multi_);
  }

  // The multi handle is made first because `run` uses it at once. If the thread cannot start, the
  // destructor finds nothing to join and still frees the handle.
  std::expected<void, ClientError> start() {
    global_init();
    multi_ = curl_multi_init();
    if (!multi_) return std::unexpected(ClientError{ClientError::Kind::Setup, "HTTP client setup failed"});
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(ClientError{ClientError::Kind::Setup, e.what()});
    }
    return {};
  }

  const ClientOptions& options() const { return options_; }
  const TrustAnchors* anchors() const { return anchors_.get(); }

  // curl_multi_wakeup may be called from any thread, unlike the rest of the multi interface, so
  // handing work over goes through a queue.
  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // The flag makes readers fail at once, and the queue entry makes the thread drop the connection.
  // The two locks are taken one after the other, never nested. A finished transfer is left as it
  // is, so destroying a fully read response costs nothing.
  void abort(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(t->mu);
      if (t->finished) return;
      t->aborted = true;
    }
    {
      std::lock_guard lock(mu_);
      aborting_.push_back(t);
    }
    curl_multi_wakeup(multi_);
    t->notify();
  }

  void resume(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mu_);
      resuming_.push_back(t);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> incoming, aborting, resuming;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        // The queues are emptied by swapping, so the curl work below runs without the lock and
        // callers are not held up by it.
        incoming.swap(incoming_);
        aborting.swap(aborting_);
        resuming.swap(resuming_);
      }
      // New transfers go first: one submitted and aborted in the same round is seen by `add` as
      // aborted, and `remove` then finds its handle already gone.
      for (auto& t : incoming) add(std::move(t));
      for (auto& t : aborting) remove(t, aborted());
      for (auto& t : resuming) {
        // The transfer ended before the request to resume was handled.
        if (!t->easy) continue;
        {
          std::lock_guard lock(t->mu);
          // Cleared before curl is told to continue, because curl_easy_pause may call `on_body`
          // right away and that may pause again. Clearing it afterwards would wipe out the new
          // pause, and nobody would resume the transfer.
          t->paused = false;
        }
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        // A copy of the pointer, since `remove` erases the map entry that `it` refers to.
        auto t = it->second;
        // Read before `remove`, because the message does not outlive taking its handle out of the
        // multi handle.
        CURLcode code = msg->data.result;
        if (code == CURLE_OK) {
          // Makes sure the head is out even if no callback published it. It queries the easy
          // handle, so it has to come before `remove`.
          publish_head(*t);
          remove(t, std::nullopt);
        } else {
          remove(t, error_from(code, t->errbuf));
        }
      }
      // Sleeps for at most a second, until a socket is ready or a wakeup comes. curl remembers a
      // wakeup sent while no poll is running, so work queued after the swap above is not left
      // waiting.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(t->mu);
      // The token may fire between its registration and the submit, so an aborted transfer can
      // arrive here. It is never started; its handle may already be null, which curl_easy_cleanup
      // accepts.
      if (t->aborted) t->finished = true;
    }
    if (t->finished) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      return;
    }
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      finish(*t, ClientError{ClientError::Kind::Setup, "could not start the request"});
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      return;
    }
    // The map's reference keeps the transfer alive while curl holds raw pointers to it.
    active_.emplace(t->easy, std::move(t));
  }

  // The map is keyed by the handle, so the entry is erased before the handle is freed and nulled.
  // Readers are told last. Without a handle the transfer has left curl already, and `finish` alone
  // remains.
  void remove(const std::shared_ptr<Transfer>& t, std::optional<ClientError> error) {
    if (!t->easy) {
      finish(*t, std::move(error));
      return;
    }
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    finish(*t, std::move(error));
  }

  // The first call decides; later ones return without effect. An error that follows an abort is
  // dropped, as readers report the abort instead.
  static void finish(Transfer& t, std::optional<ClientError> error) {
    {
      std::lock_guard lock(t.mu);
      if (t.finished) return;
      t.finished = true;
      if (error && !t.aborted) t.error = std::move(error);
    }
    t.notify();
  }

 public:
  // The head is complete once the first body byte arrives or the transfer
  // ends; a 1xx head is skipped by the header callback.
  static void publish_head(Transfer& t) {
    {
      std::lock_guard lock(t.mu);
      // Reached from the header callback, the body callback and the end of the transfer; the first
      // to arrive fills in the head and the others change nothing.
      if (t.head_ready) return;
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      char* url = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
      t.status = static_cast<int>(code);
      t.headers = std::move(t.pending_headers);
      t.effective_url = url ? url : t.url;
      t.head_ready = true;
    }
    t.notify();
  }

 private:
  ClientOptions options_;
  std::unique_ptr<TrustAnchors> anchors_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  // Guarded by `mu_`; `run` takes all three at once.
  std::vector<std::shared_ptr<Transfer>> incoming_, aborting_, resuming_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // (thread)
};

namespace {

// curl passes one header line per call, without a terminating null. Returning anything but the
// full length would fail the transfer, so lines of no use are accepted and skipped.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.pending_headers = {};  // a new head (after a 1xx) starts over
    return size * n;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    // An informational head such as 100 ends with an empty line too; it is not published, and the
    // next status line clears what it collected.
    if (code >= 200) Engine::publish_head(t);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  // White space around the value goes: "Content-Type:  text/html " is stored as "Content-Type" and
  // "text/html".
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Lines that come after the head was published, such as trailers, are collected here as well but
  // reach no caller.
  t.pending_headers.add(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // The head goes out before the first piece, so a reader never sees body data without a status.
  Engine::publish_head(t);
  {
    std::lock_guard lock(t.mu);
    // A count other than the one offered makes curl end the transfer with a write error, which
    // `finish` then drops because of the abort.
    if (t.aborted) return 0;
    // The limit is tested before the piece is added, so the buffer can pass it by one piece: with
    // a limit of 100 and 90 held, 16 more are taken to make 106, and the next call pauses.
    if (t.buffered >= t.max_buffered) {
      // curl hands the same bytes again once resumed.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.chunks.emplace_back(data, size * n);
    t.buffered += size * n;
  }
  t.notify();
  return size * n;
}

// curl calls this with the address it is about to connect to, whatever way the name was resolved.
// A pinned request gets a socket just for an address on its list; otherwise the bad socket makes
// that connection attempt fail.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (t.pinning) {
    bool allowed = false;
    for (const auto& p : t.pinned) {
      // Families must agree before the bytes are compared, as an IPv4 address fills just the first
      // 4 of the 16. The port plays no part.
      if (p.family == AF_INET && address->family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        allowed = std::memcmp(&in->sin_addr, p.bytes, 4) == 0;
      } else if (p.family == AF_INET6 && address->family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        allowed = std::memcmp(&in6->sin6_addr, p.bytes, 16) == 0;
      }
      if (allowed) break;
    }
    if (!allowed) return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the connection from being inherited by programs this process starts.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Prepares the easy handle; nothing is sent yet.
std::expected<void, ClientError> prepare(Transfer& t, Request& r, const ClientOptions& options,
                                         const TrustAnchors* anchors) {
  // After a failure the easy handle may already exist; `send` frees it.
  auto setup = [](std::string text) { return std::unexpected(ClientError{ClientError::Kind::Setup, std::move(text)}); };
  t.easy = curl_easy_init();
  if (!t.easy) return setup("HTTP client setup failed");
  CURL* e = t.easy;
  t.url = std::move(r.url);
  t.body = std::move(r.body);
  t.max_buffered = options.max_buffered;

  for (const auto& h : r.headers) {
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) ||
        h.name.find(':') != std::string::npos) {
      return setup("invalid request header");
    }
    // In curl's list "Name:" with nothing after it removes a header, while "Name;" sends it with
    // an empty value.
    if (!append(t.header_list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return setup("out of memory");
    }
  }
  // A large body is sent at once rather than after a wait for "100 continue".
  if (!r.headers.contains("expect")) append(t.header_list, "Expect:");
  if (has_line_break(r.method) || r.method.empty()) return setup("invalid request method");

  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as an ordinary response.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops curl from using signals for timeouts, which would affect the whole process and not just
  // this thread.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  // Otherwise a proxy's answer to CONNECT would reach `on_header` and be taken for the server's
  // head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (r.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout->count()));
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (anchors) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_anchors);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, anchors);
  }

  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // Tells curl that no body follows; with the method name alone it would wait for the announced
    // length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // CUSTOMREQUEST changes just the word on the request line; POSTFIELDS is what makes curl send
    // a body. A POST sends one even when empty, while a DELETE without a body goes out with none.
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method == "POST" || !t.body.empty()) {
      // The explicit size lets the body contain null bytes, at which curl would otherwise stop.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    }
  }

  // A pin overrides `use_proxy`: through a proxy, the socket check would see the proxy's address
  // and not the pinned host's. The empty proxy string also switches off proxies named in the
  // environment.
  if (!r.use_proxy || r.pin) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (r.pin) {
    const Pin& pin = *r.pin;
    // The host becomes part of a "host:port:address,address" entry, so it must not contain that
    // syntax's own separators.
    if (pin.host.empty() || pin.addresses.empty() || has_line_break(pin.host) ||
        pin.host.find_first_of(":,[]") != std::string::npos) {
      return setup("invalid address pin");
    }
    // Host h, port 443, an IPv4 address A and an IPv6 address B give "h:443:A,[B]". The same loop
    // records the bytes that `on_open_socket` compares.
    std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
      PinnedAddress a;
      const std::string& text = pin.addresses[i];
      if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
        a.family = AF_INET;
        entry += (i ? "," : "") + text;
      } else if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
        a.family = AF_INET6;
        entry += (i ? ",[" : "[") + text + "]";
      } else {
        return setup("invalid pinned address " + text);
      }
      t.pinned.push_back(a);
    }
    t.pinning = true;
    if (!append(t.resolve_list, entry)) return setup("out of memory");
    // Without a share of its own the entry would land in the cache that the
    // client's other requests read, and stay there after this one ended.
    t.share = curl_share_init();
    if (!t.share || curl_share_setopt(t.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(t.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        curl_easy_setopt(e, CURLOPT_SHARE, t.share) != CURLE_OK) {
      return setup("HTTP client setup failed");
    }
    curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list.get());
    // A connection opened earlier, to wherever, must not carry this request.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // The connection is closed after this request instead of being kept for another.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  return {};
}

}  // namespace
}  // namespace detail

std::expected<Client, ClientError> Client::create(ClientOptions options) {
  std::unique_ptr<detail::TrustAnchors> anchors;
  // The trust file is read before the engine exists, so a bad path fails without a thread having
  // been started.
  if (!options.extra_trust_pem.empty()) {
    auto read = detail::read_anchors(options.extra_trust_pem);
    if (!read) return std::unexpected(read.error());
    anchors = std::move(*read);
  }
  auto engine = std::make_shared<detail::Engine>(std::move(options), std::move(anchors));
  if (auto started = engine->start(); !started) return std::unexpected(started.error());
  return Client(std::move(engine));
}

namespace {

// Aborts the transfer when the token fires; holds no ownership, so a
// registration that outlives its response is harmless.
auto abort_on_cancel(const rt::CancellationToken& cancel, const std::shared_ptr<detail::Engine>& engine,
                     const std::shared_ptr<detail::Transfer>& transfer) {
  return cancel.on_cancel([weak_engine = std::weak_ptr(engine), weak_transfer = std::weak_ptr(transfer)] {
    auto e = weak_engine.lock();
    auto t = weak_transfer.lock();
    if (e && t) e->abort(t);
  });
}

}  // namespace

rt::Task<std::expected<Response, ClientError>> Client::send(Request request, rt::CancellationToken cancel) const {
  // Held in the coroutine's frame, so the engine survives even if the Client is destroyed while
  // this is suspended.
  auto engine = engine_;
  auto transfer = std::make_shared<detail::Transfer>();
  if (auto ok = detail::prepare(*transfer, request, engine->options(), engine->anchors()); !ok) {
    if (transfer->easy) curl_easy_cleanup(transfer->easy);
    transfer->easy = nullptr;
    co_return std::unexpected(ok.error());
  }
  if (cancel.is_cancelled()) {
    curl_easy_cleanup(transfer->easy);
    transfer->easy = nullptr;
    co_return std::unexpected(detail::aborted());
  }
  // Made before the head has arrived so that every early return below destroys it, and its
  // destructor aborts the transfer.
  Response response(engine, transfer);
  // Registered before the submit, so a token that fires in between is not missed; `add` then sees
  // the abort.
  response.registration_ = std::make_shared<rt::CancelRegistration>(abort_on_cancel(cancel, engine, transfer));
  engine->submit(transfer);
  for (;;) {
    {
      std::lock_guard lock(transfer->mu);
      if (transfer->aborted) co_return std::unexpected(detail::aborted());
      // Tested before `finished`: a short response may be complete by the time this runs and must
      // still be delivered.
      if (transfer->head_ready) {
        response.status_ = transfer->status;
        response.headers_ = transfer->headers;
        response.url_ = transfer->effective_url;
        break;
      }
      if (transfer->finished) {
        co_return std::unexpected(transfer->error.value_or(ClientError{ClientError::Kind::Other, "no response"}));
      }
    }
    if (!co_await transfer->wait()) co_return std::unexpected(detail::aborted());
  }
  co_return std::move(response);
}

Response::Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

// Moving leaves the source's pointers null, so destroying it aborts nothing.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // The response being replaced would otherwise keep downloading with no reader left.
    if (engine_ && transfer_) engine_->abort(transfer_);
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    registration_ = std::move(other.registration_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    url_ = std::move(other.url_);
  }
  return *this;
}

// Dropping a response in the middle of its body stops the transfer.
Response::~Response() {
  registration_.reset();
  if (engine_ && transfer_) engine_->abort(transfer_);
}

// Gives a piece of the body, an empty optional at the end, or an error. The local copies keep
// transfer and engine alive while this is suspended, even if the response is moved or destroyed
// meanwhile.
rt::Task<std::expected<std::optional<std::string>, ClientError>> Response::next_chunk() {
  auto transfer = transfer_;
  auto engine = engine_;
  if (!transfer) co_return std::unexpected(detail::aborted());
  for (;;) {
    std::unique_lock lock(transfer->mu);
    // An abort wins over buffered data, which is then not delivered.
    if (transfer->aborted) co_return std::unexpected(detail::aborted());
    // Buffered pieces come before the end or an error, so everything received ahead of a failure
    // is still handed out.
    if (!transfer->chunks.empty()) {
      std::string chunk = std::move(transfer->chunks.front());
      transfer->chunks.pop_front();
      transfer->buffered -= chunk.size();
      // The transfer thread clears `paused` when it resumes; asking twice is
      // harmless.
      bool resume = transfer->paused && transfer->buffered < transfer->max_buffered;
      // Released first because `resume` takes the engine's lock, and the two are never held
      // together.
      lock.unlock();
      if (resume) engine->resume(transfer);
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (transfer->finished) {
      if (transfer->error) co_return std::unexpected(*transfer->error);
      co_return std::optional<std::string>();
    }
    lock.unlock();
    if (!co_await transfer->wait()) co_return std::unexpected(detail::aborted());
  }
}

// The size is tested before appending, so a body of exactly `cap` passes: with a cap of 10, 6 + 4
// is accepted and 6 + 5 is TooLarge. The transfer itself goes on until the response is dropped.
rt::Task<std::expected<std::string, ReadCapError>> read_capped(Response& response, std::size_t cap) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(ReadCapError{ReadCapError::Kind::Stream, chunk.error()});
    if (!*chunk) co_return body;
    if (body.size() + (*chunk)->size() > cap) {
      co_return std::unexpected(ReadCapError{ReadCapError::Kind::TooLarge, {}});
    }
    body += **chunk;
  }
}

// Best effort: an error and the end of the body both just stop the reading, and what was gathered
// is returned. With a cap of 0 nothing is read.
rt::Task<std::string> read_prefix(Response& response, std::size_t cap) {
  std::string body;
  while (body.size() < cap) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) break;
    // Takes no more than what is left: with a cap of 10 and 8 bytes held, a piece of 5 adds 2.
    body.append(**chunk, 0, cap - body.size());
  }
  co_return body;
}

}  // namespace veltrani::http
