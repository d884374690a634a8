#include "platform/curl_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "platform/text.hpp"

namespace tavrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// With a dial hook installed every connection is sent to this address, so curl
// resolves no host name itself; the open-socket callback then swaps in the
// hook's socket. 192.0.2.1 lies in TEST-NET-1 (RFC 5737), reserved for
// documentation and routed nowhere: should curl ever dial it on its own, the
// attempt reaches no one. (0.0.0.0 would not do: Linux connects it to the
// local host.)
constexpr char kPlaceholderIp[] = "192.0.2.1";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// A curl string list; Append keeps the list owned even when an append fails.
class Slist {
 public:
  bool Append(const std::string& s) {
    curl_slist* next = curl_slist_append(list_.get(), s.c_str());
    if (next == nullptr) return false;
    list_.release();
    list_.reset(next);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;
  std::string host;  // as curl gives it: IPv6 literals in brackets, no zone
  std::string zone;  // IPv6 zone id, or empty
  std::string port;  // the explicit port or the scheme's default
};

std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  CurlString owned(raw);
  return std::string(raw);
}

Result<UrlParts> parseUrl(const char* url) {
  UrlHandle u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url, 0);
  if (rc != CURLUE_OK) {
    // The URL itself stays out of the text: it may carry credentials.
    return Error(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  UrlParts p;
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  auto host = urlPart(u.get(), CURLUPART_HOST);
  auto port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return Error("invalid URL: no host or port");
  p.scheme = ToLower(*scheme);
  p.host = ToLower(*host);
  p.port = *port;
  p.zone = urlPart(u.get(), CURLUPART_ZONEID).value_or("");
  return p;
}

// A header name must be an HTTP token and a value must not hold CR, LF or NUL:
// anything else would let a header value smuggle extra header lines upstream.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The kind of a transfer that ended with rc.
ErrorKind curlKind(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return ErrorKind::kTls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::kClosed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::kProtocol;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::kCancelled;
    default:
      return ErrorKind::kOther;
  }
}

std::string curlError(CURLcode rc, const char* detail) {
  std::string msg = curl_easy_strerror(rc);
  std::string_view d = TrimSpace(detail);
  if (!d.empty() && d != msg) {
    msg += ": ";
    msg += d;
  }
  return msg;
}

// Whether a complete header block ends the exchange, rather than being a 1xx
// or a redirect that curl goes on to follow.
bool finalHeaders(long code, bool hasLocation) {
  if (code < 200) return false;
  bool followed = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  return !(followed && hasLocation);
}

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const ClientHooks* hooks = nullptr;
  bool cancelled = false;  // the progress callback saw the hooks' token cancelled
  bool headersReported = false;
  size_t maxErrorBody = 0;
  const DialFunc* dial = nullptr;
  Clock::time_point deadline;  // the end of the whole attempt
  std::chrono::milliseconds connectTimeout{0};

  // The header block being read and the last complete one.
  long pendingCode = 0;
  bool pendingLocation = false;
  bool headersDone = false;
  long headersCode = 0;
  bool headersLocation = false;

  bool bodyStarted = false;
  long status = 0;        // known from the first body write
  std::string errorBody;  // a non-200 body, capped

  std::optional<Error> dialError;      // the hook's own error text
  std::optional<Error> callbackError;  // a body sink or headers hook that threw
};

void reportHeaders(Transfer* t) {
  if (t->headersReported || !finalHeaders(t->headersCode, t->headersLocation)) return;
  t->headersReported = true;
  if (!t->hooks->onHeaders) return;
  try {
    t->hooks->onHeaders(static_cast<int>(t->headersCode));
  } catch (const std::exception& e) {
    t->callbackError = Error(std::string("handling the reply headers: ") + e.what());
  } catch (...) {
    t->callbackError = Error("handling the reply headers: unknown exception");
  }
}

// Called by curl often while data flows and about once a second while it
// does not; a non-zero result aborts the transfer.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->callbackError) return 1;
  if (t->hooks->cancel.Cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * count);
  if (HasPrefix(line, "HTTP/")) {
    // "HTTP/1.1 200 OK" or "HTTP/2 200": the code follows the first blank.
    t->pendingCode = 0;
    t->pendingLocation = false;
    t->headersDone = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        t->pendingCode = t->pendingCode * 10 + (line[i] - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    t->headersDone = true;
    t->headersCode = t->pendingCode;
    t->headersLocation = t->pendingLocation;
    reportHeaders(t);
    if (t->callbackError) return 0;  // aborts the transfer
  } else if (line.size() >= 9 && EqualFold(line.substr(0, 9), "location:")) {
    t->pendingLocation = true;
  }
  return size * count;
}

size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * count;
  if (!t->bodyStarted) {
    // Redirect bodies are skipped by curl and 1xx replies have none, so the
    // first body byte belongs to the final reply.
    t->bodyStarted = true;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  }
  if (t->callbackError) return 0;
  try {
    if (t->status == 200) {
      if (t->hooks->onBody) t->hooks->onBody(std::string_view(data, len));
      return len;
    }
    size_t room = t->maxErrorBody - t->errorBody.size();
    if (len > room) {
      // Enough for the error text; stop reading rather than drain the rest.
      t->errorBody.append(data, room);
      return 0;
    }
    t->errorBody.append(data, len);
    return len;
  } catch (const std::exception& e) {
    t->callbackError = Error(std::string("reading the reply body: ") + e.what());
  } catch (...) {
    t->callbackError = Error("reading the reply body: unknown exception");
  }
  return 0;
}

bool isPlaceholder(const curl_sockaddr* addr) {
  if (addr->family != AF_INET || addr->addrlen < sizeof(sockaddr_in)) return false;
  sockaddr_in sin;
  std::memcpy(&sin, &addr->addr, sizeof sin);
  in_addr want;
  inet_pton(AF_INET, kPlaceholderIp, &want);
  return sin.sin_addr.s_addr == want.s_addr;
}

curl_socket_t onOpenSocket(void* userdata, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userdata);
  if (purpose != CURLSOCKTYPE_IPCXN || !isPlaceholder(addr)) {
    t->dialError = Error("refusing a direct connection while a dial hook is installed");
    return CURL_SOCKET_BAD;
  }
  sockaddr_in sin;
  std::memcpy(&sin, &addr->addr, sizeof sin);
  uint16_t port = ntohs(sin.sin_port);

  // The effective URL is already the new one when a redirect is followed.
  char* effective = nullptr;
  curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &effective);
  auto parts = parseUrl(effective != nullptr ? effective : "");
  if (!parts) {
    t->dialError = parts.error();
    return CURL_SOCKET_BAD;
  }
  std::string host = parts->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!parts->zone.empty()) host += "%" + parts->zone;
  }
  // curl cannot interrupt the hook, so the hook gets curl's connect limit (or
  // what is left of the attempt, if less) as its deadline.
  Clock::time_point deadline = std::min(t->deadline, Clock::now() + t->connectTimeout);
  try {
    Result<UniqueFd> fd = (*t->dial)(host, port, deadline);
    if (!fd) {
      const Error& e = fd.error();
      t->dialError = e.Kind() == ErrorKind::kOther ? e.WithKind(ErrorKind::kConnect) : e;
      return CURL_SOCKET_BAD;
    }
    return fd->release();
  } catch (const std::exception& e) {
    t->dialError = Error(std::string("dial: ") + e.what(), ErrorKind::kConnect);
  } catch (...) {
    t->dialError = Error("dial: unknown exception", ErrorKind::kConnect);
  }
  return CURL_SOCKET_BAD;
}

int onSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Sets options in order and remembers the first that curl refuses.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* h) : h_(h) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(h_, option, value);
  }
  CURLcode rc() const { return rc_; }

 private:
  CURL* h_;
  CURLcode rc_ = CURLE_OK;
};

}  // namespace

// Idle easy handles by key, the most recently returned last. Every handle keeps
// its own connections alive, so a handle taken from here reuses the
// connection it holds. Expiry is checked whenever a handle is taken or
// returned; there is no timer thread.
class CurlClient::Pool {
 public:
  explicit Pool(const CurlClientOptions& o) : o_(o) {}

  EasyHandle Checkout(const std::string& key) {
    std::vector<EasyHandle> closing;  // cleaned up outside the lock
    EasyHandle found;
    {
      std::lock_guard lock(mu_);
      sweepLocked(closing);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          found = std::move(it->handle);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!found) found.reset(curl_easy_init());
    return found;
  }

  void Return(const std::string& key, EasyHandle h) {
    std::vector<EasyHandle> closing;
    std::lock_guard lock(mu_);
    sweepLocked(closing);
    size_t sameKey =
        std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
    if (sameKey >= o_.maxIdlePerKey) {
      closing.push_back(std::move(h));
      return;
    }
    while (!idle_.empty() && idle_.size() >= o_.maxIdleTotal) {
      closing.push_back(std::move(idle_.front().handle));
      idle_.pop_front();
    }
    if (idle_.size() < o_.maxIdleTotal) {
      idle_.push_back(Idle{key, std::move(h), now()});
    } else {
      closing.push_back(std::move(h));
    }
    // closing is destroyed after the lock is released (declared before it).
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  struct Idle {
    std::string key;
    EasyHandle handle;
    Clock::time_point since;
  };

  Clock::time_point now() const { return o_.now ? o_.now() : Clock::now(); }

  void sweepLocked(std::vector<EasyHandle>& closing) {
    Clock::time_point t = now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (t - it->since > o_.idleTimeout) {
        closing.push_back(std::move(it->handle));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const CurlClientOptions& o_;
  mutable std::mutex mu_;
  std::list<Idle> idle_;
};

CurlClient::CurlClient(CurlClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>(options_)) {
  globalInit();
}

CurlClient::~CurlClient() = default;

size_t CurlClient::IdleHandles() const { return pool_->Size(); }

Result<ClientResponse> CurlClient::Do(const ClientRequest& req, const ClientHooks& hooks) {
  if (hooks.cancel.Cancelled()) return Error("request cancelled", ErrorKind::kCancelled);
  if (!validHeaderName(req.method)) return Error("invalid method " + Quote(req.method));
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    if (!validHeaderName(name)) return Error("invalid header field name " + Quote(name));
    if (!validHeaderValue(value)) {
      return Error("invalid header field value for " + Quote(name));
    }
    if (EqualFold(name, "Content-Type")) hasContentType = true;
  }
  auto parts = parseUrl(req.url.c_str());
  if (!parts) return parts.error();
  std::string key = parts->scheme + "://" + parts->host + ":" + parts->port;
  if (options_.dial) key += " via " + options_.dialKey;

  Transfer t;
  t.hooks = &hooks;
  t.maxErrorBody = options_.maxErrorBody;
  t.dial = options_.dial ? &options_.dial : nullptr;
  t.deadline = Clock::now() + options_.timeout;
  t.connectTimeout = options_.connectTimeout;

  Slist headers;
  bool listOk = true;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    listOk &= headers.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would add "Expect: 100-continue" to large bodies (a needless round
  // trip) and a form Content-Type to bodies without one: send neither.
  listOk &= headers.Append("Expect:");
  if (!hasContentType && req.method != "GET") listOk &= headers.Append("Content-Type:");
  Slist connectTo;
  if (t.dial) listOk &= connectTo.Append(std::string("::") + kPlaceholderIp + ":");
  if (!listOk) return Error("out of memory");

  char errbuf[CURL_ERROR_SIZE] = {};
  // Declared after everything its options point at, so it is cleaned up first.
  EasyHandle h = pool_->Checkout(key);
  if (!h) return Error("curl_easy_init failed");
  // Every handle comes back from a transfer with its options reset (live
  // connections stay with it): all options are set afresh below.
  CURL* c = h.get();
  t.handle = c;

  OptionSetter set(c);
  set(CURLOPT_URL, req.url.c_str());
  if (req.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  if (options_.acceptGzip) set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, options_.maxRedirects);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Proxies come only through the dial hook: curl must not read the proxy
  // environment variables on its own.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_SSL_VERIFYPEER, options_.verifyTls ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, options_.verifyTls ? 2L : 0L);
  if (!options_.caInfo.empty()) set(CURLOPT_CAINFO, options_.caInfo.c_str());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, onWrite);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &t);
  if (t.dial) {
    // curl speaks HTTP/2 only over connections it made itself here; through
    // the hook (a SOCKS5 tunnel) HTTP/1.1 is used, as the transport promises.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_CONNECT_TO, connectTo.get());
    set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, &t);
    set(CURLOPT_SOCKOPTFUNCTION, onSockopt);
  } else {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  }
  if (set.rc() != CURLE_OK) {
    return Error("configuring the transfer: " + curlError(set.rc(), ""));
  }

  CURLcode rc = curl_easy_perform(c);

  // The error a failed transfer ends with: cancellation first, as it also
  // explains the other codes an aborted transfer gives.
  auto transferError = [&]() -> Error {
    if (t.cancelled) return Error("request cancelled", ErrorKind::kCancelled);
    return Error(curlError(rc, errbuf), curlKind(rc));
  };

  ClientResponse resp;
  bool statusKnown = t.bodyStarted;
  if (!statusKnown && rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    statusKnown = true;
  }
  if (!statusKnown && t.headersDone && finalHeaders(t.headersCode, t.headersLocation)) {
    // The reply headers arrived and the body failed before its first byte.
    t.status = t.headersCode;
    statusKnown = true;
  }

  Result<ClientResponse> result = Error("no reply");
  if (statusKnown) {
    resp.status = static_cast<int>(t.status);
    if (resp.status == 200) {
      if (t.callbackError) {
        resp.bodyError = *t.callbackError;
      } else if (rc != CURLE_OK) {
        resp.bodyError = transferError();
      }
    } else {
      // A read error on an error body is ignored: what was read counts.
      resp.body = std::move(t.errorBody);
    }
    result = std::move(resp);
  } else if (t.cancelled) {
    result = transferError();
  } else if (t.dialError) {
    result = *t.dialError;
  } else if (t.callbackError) {
    result = *t.callbackError;
  } else {
    result = transferError();
  }

  // Keep the handle only while it holds a live connection to reuse.
  curl_socket_t sock = CURL_SOCKET_BAD;
  bool live =
      curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD;
  // The options point at this frame (t, errbuf, the header lists); clear them
  // before the handle outlives it, in the pool or while it is cleaned up.
  curl_easy_reset(c);
  if (live && !t.cancelled) pool_->Return(key, std::move(h));
  return result;
}

}  // namespace tavrin::platform
