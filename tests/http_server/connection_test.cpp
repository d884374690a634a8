#include "http_server/connection.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "http_server/stream_pair.hpp"

namespace tavrin::http_server {
namespace {

Router echoRouter() {
  Router router;
  router.Handle("/", [](ResponseWriter& w, const Request& r) {
    if (r.query == "close") w.Header().Set("Connection", "close");
    if (r.query == "throw") throw std::runtime_error("handler fault");
    w.Write(r.method + " " + r.path + " " + r.body);
  });
  return router;
}

// Sends bytes, lets the client's side close its sending half, serves the
// connection to its end and returns everything the server sent.
std::string serve(std::string_view bytes, bool clientCloses = true) {
  StreamPair pair;
  Router router = echoRouter();
  std::thread server([&] {
    ServeConnection(pair.Server(), router, ConnectionPolicy{});
    pair.Server().Close();
  });
  pair.Send(bytes);
  if (clientCloses) ::shutdown(pair.ClientFd(), SHUT_WR);
  std::string out = pair.ReadAll();
  server.join();
  return out;
}

size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(ServeConnection, KeepsTheConnectionAliveUntilSomeoneEndsIt) {
  const std::string get = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    size_t answers;
    const char* last;  // the end of what the server sent
  } cases[] = {
      {"pipelined requests, then the client's end", get + get + get, 3, "GET / "},
      {"the client asks to close",
       get + "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" + get, 2, "GET / "},
      {"the handler asks to close", get + "GET /?close HTTP/1.1\r\nHost: t\r\n\r\n" + get, 2,
       "GET / "},
      {"HTTP/1.0 closes after one answer", "GET / HTTP/1.0\r\n\r\n" + get, 1, "GET / "},
      {"a refused request ends it with its text", get + "GET\r\n\r\n" + get, 2,
       "\r\n\r\n400 Bad Request"},
      {"a throwing handler ends it unanswered",
       get + "GET /?throw HTTP/1.1\r\nHost: t\r\n\r\n" + get, 1, "GET / "},
  };
  for (const auto& c : cases) {
    std::string out = serve(c.bytes);
    EXPECT_EQ(count(out, "HTTP/1."), c.answers) << c.name << ": " << out;
    EXPECT_TRUE(out.ends_with(c.last)) << c.name << ": " << out;
  }
}

TEST(ServeConnection, ARefusalSaysCloseAndIsPlainText) {
  std::string out = serve("GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(2 << 20, 'a'),
                          /*clientCloses=*/false);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << out;
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::http_server
