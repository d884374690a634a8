// What one upstream TLS connection keeps on the heap once its handshake is
// done and its record buffers are given back, as a held stream parks it: the
// allocations OpenSSL made for the client side and still holds, by the
// OpenSSL source line that made them, with malloc's own overhead.
//
//   tls_conn_heap [1.2|1.3]    (default 1.3, as the Space and nginx speak)
//
// The client context is tavrin's own (NewClientTlsContext); the server is an
// OpenSSL server on the other end of a socket pair, with a self-signed
// RSA-2048 certificate made at start. A first connection warms OpenSSL's
// process-wide caches; the second is measured with a full handshake. Then,
// as the client resumes the sessions its session cache keeps, one more
// connection fills the cache and the next is measured resuming (what the
// cache itself keeps, one session per origin, is left out).
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_client/tls.hpp"
#include "http_client/tls_sessions.hpp"

namespace {

// Every live allocation made on a thread that tracks, by its source line.
struct Site {
  const char* file;
  int line;
};
std::mutex mu;
std::unordered_map<void*, Site>* live = nullptr;
thread_local bool tracking = false;

void* trackedMalloc(size_t n, const char* file, int line) {
  void* p = std::malloc(n);
  if (p != nullptr && tracking) {
    std::lock_guard lock(mu);
    (*live)[p] = {file, line};
  }
  return p;
}
void trackedFree(void* p, const char*, int) {
  if (p != nullptr) {
    std::lock_guard lock(mu);
    live->erase(p);
  }
  std::free(p);
}
void* trackedRealloc(void* p, size_t n, const char* file, int line) {
  bool had = false;
  if (p != nullptr) {
    std::lock_guard lock(mu);
    had = live->erase(p) > 0;
  }
  void* q = std::realloc(p, n);
  if (q != nullptr && (had || tracking)) {
    std::lock_guard lock(mu);
    (*live)[q] = {file, line};
  }
  return q;
}

// Before any other static initialiser: OpenSSL takes allocator hooks only
// before its first allocation, which Asio's TLS headers make at start.
struct Hooks {
  Hooks() {
    live = new std::unordered_map<void*, Site>;
    if (CRYPTO_set_mem_functions(trackedMalloc, trackedRealloc, trackedFree) != 1) {
      std::fprintf(stderr, "OpenSSL allocated before the hooks were set\n");
      std::exit(1);
    }
  }
};
[[gnu::init_priority(101)]] Hooks hooks;

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in dir.
void makeCertificate(const std::string& cert, const std::string& key) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  X509* x = X509_new();
  if (pkey == nullptr || x == nullptr) fail("cannot make a key");
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  if (san == nullptr || X509_add_ext(x, san, -1) != 1) fail("cannot name the address");
  X509_EXTENSION_free(san);
  if (X509_sign(x, pkey, EVP_sha256()) == 0) fail("cannot sign");
  FILE* c = std::fopen(cert.c_str(), "w");
  FILE* k = std::fopen(key.c_str(), "w");
  if (c == nullptr || k == nullptr) fail("cannot write the certificate");
  PEM_write_X509(c, x);
  PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(c);
  std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

// One connection: handshake (offering what cache keeps, when set), a
// request and its answer, the buffers given back as a waiting read gives
// them; then, with measure, what the client side holds.
void connection(SSL_CTX* server, SSL_CTX* client,
                std::unique_ptr<tavrin::http_client::TlsSessionCache>* cache, bool measure) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
  std::thread peer([&] {
    SSL* s = SSL_new(server);
    SSL_set_fd(s, sv[1]);
    if (SSL_accept(s) != 1) fail("the server's handshake failed");
    char buf[64];
    int n = SSL_read(s, buf, sizeof buf);
    if (n > 0) SSL_write(s, buf, n);
    SSL_read(s, buf, sizeof buf);  // until the client closes
    SSL_free(s);
    ::close(sv[1]);
  });
  tracking = measure;
  SSL* c = SSL_new(client);
  SSL_set_fd(c, sv[0]);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c), "127.0.0.1");
  if (cache != nullptr) (*cache)->Attach(c, "https://127.0.0.1:443");
  if (SSL_connect(c) != 1) fail("the client's handshake failed");
  char buf[64];
  if (SSL_write(c, "hello", 5) != 5 || SSL_read(c, buf, sizeof buf) != 5) fail("no echo");
  SSL_free_buffers(c);
  tracking = false;
  if (measure && cache != nullptr) {
    // The cache's copy of the new ticket is the origin's, not this
    // connection's; nothing reads the connection's link to it again.
    cache->reset();
  }
  if (measure) {
    std::lock_guard lock(mu);
    std::map<std::string, std::pair<size_t, size_t>> bySite;  // bytes with overhead, blocks
    size_t total = 0;
    for (const auto& [p, site] : *live) {
      const char* base = std::strrchr(site.file, '/');
      std::string key = std::string(base ? base + 1 : site.file) + ":" + std::to_string(site.line);
      size_t bytes = malloc_usable_size(p) + sizeof(size_t);
      bySite[key].first += bytes;
      ++bySite[key].second;
      total += bytes;
    }
    std::vector<std::pair<std::string, std::pair<size_t, size_t>>> rows(bySite.begin(),
                                                                        bySite.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    std::printf("%s, %s, after the handshake and one exchange, buffers given back:\n",
                SSL_get_version(c), SSL_session_reused(c) == 1 ? "resumed" : "full handshake");
    std::printf("%.1f KiB in %zu blocks (malloc's overhead included)\n", total / 1024.0,
                live->size());
    for (const auto& [site, cost] : rows) {
      if (cost.first >= 128)
        std::printf("  %6zu B %4zu  %s\n", cost.first, cost.second, site.c_str());
    }
  }
  SSL_shutdown(c);
  SSL_free(c);
  ::close(sv[0]);
  peer.join();
}

}  // namespace

int main(int argc, char** argv) {
  const bool tls12 = argc > 1 && std::strcmp(argv[1], "1.2") == 0;
  char dir[] = "/tmp/tls_conn_heap.XXXXXX";
  if (::mkdtemp(dir) == nullptr) fail("mkdtemp");
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  makeCertificate(cert, key);

  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  if (server == nullptr || SSL_CTX_use_certificate_chain_file(server, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail("server setup");
  }
  if (tls12) SSL_CTX_set_max_proto_version(server, TLS1_2_VERSION);
  auto client = tavrin::http_client::NewClientTlsContext(cert);
  if (!client) fail(client.error().Message().c_str());

  connection(server, (*client)->native_handle(), nullptr, false);
  connection(server, (*client)->native_handle(), nullptr, true);
  auto cache = std::make_unique<tavrin::http_client::TlsSessionCache>();
  connection(server, (*client)->native_handle(), &cache, false);
  connection(server, (*client)->native_handle(), &cache, true);
  SSL_CTX_free(server);
  std::remove(cert.c_str());
  std::remove(key.c_str());
  ::rmdir(dir);
}
