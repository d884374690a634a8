// Faults on every side of the gateway, served in-process on 127.0.0.1 and
// spoken to over raw sockets: a Space that misbehaves byte by byte (a
// LocalHttpServer), clients that misbehave, and SOCKS5 proxies that stall or
// lie. Every case checks that the gateway goes on serving other requests and
// that the client's answer, where one is still possible, is clear and whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/json.hpp"
#include "gateway/endpoints.hpp"
#include "platform/curl_client.hpp"
#include "platform/fd.hpp"
#include "platform/http_server.hpp"
#include "socks/socks5_dialer.hpp"
#include "support/gate.hpp"
#include "support/local_http_server.hpp"

namespace tavrin::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::LocalHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Every wait in these tests gives up after this, so a hanging gateway fails
// its test instead of hanging the suite.
constexpr auto kPatience = 30s;

// ---------------------------------------------------------------- the client

// One raw connection to the gateway; every read is bounded by kPatience.
class RawClient {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer (a slow reader).
  explicit RawClient(uint16_t port, int receiveBuffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receiveBuffer > 0) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool Send(std::string_view bytes) {
    while (connected_ && !bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return connected_;
  }

  // Reads until the bytes so far contain want; false at the end or the deadline.
  bool ReadUntil(std::string_view want) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (raw_.find(want) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Reads to the end of the connection (or the deadline).
  const std::string& ReadAll() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (readSome(deadline)) {
    }
    return raw_;
  }

  void Close() { fd_.reset(); }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!fd_.valid() || left <= 0ms) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }

  platform::UniqueFd fd_;
  bool connected_ = false;
  std::string raw_;
};

struct Answer {
  int status = 0;
  platform::Headers headers;
  std::string body;
  bool complete = false;  // the framing says the body arrived whole
};

// Parses one HTTP/1.1 answer, undoing chunked framing.
Answer parseAnswer(const std::string& raw) {
  Answer a;
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.size() < 12) return a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  for (size_t pos = raw.find("\r\n"); pos < headEnd;) {
    size_t next = raw.find("\r\n", pos + 2);
    std::string line = raw.substr(pos + 2, next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) a.headers.Add(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  std::string rest = raw.substr(headEnd + 4);
  if (a.headers.Get("Transfer-Encoding") != "chunked") {
    a.body = rest;
    a.complete = a.headers.Get("Content-Length") == std::to_string(rest.size());
    return a;
  }
  for (size_t p = 0; p < rest.size();) {
    size_t eol = rest.find("\r\n", p);
    if (eol == std::string::npos) break;
    size_t len = std::strtoul(rest.substr(p, eol - p).c_str(), nullptr, 16);
    if (len == 0) {
      a.complete = rest.compare(eol, 4, "\r\n\r\n") == 0;
      break;
    }
    if (eol + 2 + len + 2 > rest.size()) break;
    a.body += rest.substr(eol + 2, len);
    p = eol + 2 + len + 2;
  }
  return a;
}

std::string chatRequest(std::string_view text, bool stream) {
  std::string body = std::string(R"({"stream":)") + (stream ? "true" : "false") +
                     R"(,"messages":[{"role":"user","content":")" + std::string(text) + R"("}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

Answer roundTrip(uint16_t port, const std::string& rawRequest) {
  RawClient c(port);
  c.Send(rawRequest);
  return parseAnswer(c.ReadAll());
}

Answer chat(uint16_t port, std::string_view text, bool stream) {
  return roundTrip(port, chatRequest(text, stream));
}

// The client's event stream as one short line per chunk: "role", "r:text",
// "c:text", "finish:reason", "[DONE]", or "<bad:...>" for anything else.
std::vector<std::string> chunks(const std::string& body) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < body.size();) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      out.push_back("<unterminated>");
      break;
    }
    std::string_view ev(body.data() + pos, end - pos);
    pos = end + 2;
    if (ev == "data: [DONE]") {
      out.push_back("[DONE]");
      continue;
    }
    auto v = ev.substr(0, 6) == "data: " ? api::ReadWhole(ev.substr(6))
                                         : Result<api::JsonValue>(Error("no data line"));
    if (!v) {
      out.push_back("<bad:" + std::string(ev.substr(0, 80)) + ">");
      continue;
    }
    const auto& choice = v->at("choices").at(0).as_object();
    const auto& d = choice.at("delta").as_object();
    if (const auto* fr = choice.if_contains("finish_reason")) {
      out.push_back("finish:" + std::string(fr->as_string()));
    } else if (d.contains("role")) {
      out.push_back("role");
    } else if (d.contains("reasoning_content")) {
      out.push_back("r:" + std::string(d.at("reasoning_content").as_string()));
    } else if (d.contains("content")) {
      out.push_back("c:" + std::string(d.at("content").as_string()));
    } else {
      out.push_back("<other>");
    }
  }
  return out;
}

// The content of a whole answer, or "<...>" when it is not one.
std::string wholeContent(const Answer& a) {
  auto v = api::ReadWhole(a.body);
  if (a.status != 200 || !v) {
    std::string out = "<";
    out += std::to_string(a.status);
    out += ':';
    out += a.body;
    out += '>';
    return out;
  }
  const auto& content = v->at("choices").at(0).at("message").at("content");
  return content.is_string() ? std::string(content.as_string()) : "<not a string>";
}

// Strict UTF-8 (no overlongs, surrogates or values above U+10FFFF): the
// gateway must never pass invalid bytes on to a client.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

void expectHealthy(uint16_t port, const std::string& after) {
  Answer a =
      roundTrip(port, "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.status, 200) << "health after " << after;
  EXPECT_EQ(a.body.substr(0, 15), R"({"status":"ok",)") << "health after " << after;
}

// ----------------------------------------------------------------- the Space

// Every wait is bounded by kPatience.
struct Gate : testsupport::Gate {
  Gate() : testsupport::Gate(kPatience) {}
};

// One generating event whose assistant content is rawContent, put into the
// JSON text as it is (so a test can slip invalid bytes into it).
std::string snapshot(std::string_view rawContent) {
  return "event: generating\ndata: [[{\"role\": \"user\", \"content\": \"q\"}, "
         "{\"role\": \"assistant\", \"metadata\": null, \"content\": \"" +
         std::string(rawContent) + "\", \"options\": null}], \"\", null]\n\n";
}

// A Gradio Space on a LocalHttpServer. The join reply's event id is the user
// message, so a test picks the behaviour of each chat by its text: a join or
// stream handler registered under that text, else an echo in two events.
class ScriptedSpace {
 public:
  ScriptedSpace()
      : server_([this](const RecordedRequest& req, Reply& reply) { handle(req, reply); }) {}

  void OnJoin(const std::string& text, testsupport::Handler h) {
    std::lock_guard lock(mu_);
    joins_[text] = std::move(h);
  }
  void OnStream(const std::string& text, testsupport::Handler h) {
    std::lock_guard lock(mu_);
    streams_[text] = std::move(h);
  }
  std::string Url() const { return server_.Url(""); }
  void Stop() { server_.Stop(); }

 private:
  static constexpr std::string_view kCall = "/gradio_api/call/chat_response";

  void handle(const RecordedRequest& req, Reply& reply) {
    if (req.method == "POST" && req.target == kCall) {
      auto v = api::ReadWhole(req.body);
      std::string text = v ? std::string(v->at("data").at(0).at("text").as_string()) : "";
      if (auto h = find(joins_, text)) return h(req, reply);
      auto id = api::EncodeCompact(boost::json::object{{"event_id", text}});
      return reply.Send(200, *id, {{"Content-Type", "application/json"}});
    }
    std::string id = unescape(req.target.substr(kCall.size() + 1));
    if (auto h = find(streams_, id)) return h(req, reply);
    reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
    reply.Write(snapshot("Echo: "));
    reply.Write(snapshot("Echo: " + id));
    reply.Write("event: complete\ndata: null\n\n");
  }

  // The gateway percent-encodes the event id in the stream path.
  static std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  testsupport::Handler find(const std::map<std::string, testsupport::Handler>& m,
                            const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = m.find(key);
    return it == m.end() ? testsupport::Handler() : it->second;
  }

  std::mutex mu_;
  std::map<std::string, testsupport::Handler> joins_, streams_;
  LocalHttpServer server_;
};

// A stream handler that opens the event stream and sends each event in turn.
testsupport::Handler streamOf(std::vector<std::string> events) {
  return [events = std::move(events)](const RecordedRequest&, Reply& reply) {
    reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
    for (const auto& e : events) reply.Write(e);
  };
}

// ------------------------------------------------------------------ fixture

class FaultsTest : public ::testing::Test {
 protected:
  // The gateway in front of space_ with the given upstream client options
  // (the service's own defaults but for what a test changes).
  void startGateway(platform::CurlClientOptions options = {}) {
    client_ = std::make_shared<platform::CurlClient>(std::move(options));
    auto svc = upstream::NewQwenService(space_.Url(), "", "", true);
    svc->client = client_;
    svc->sleep = [](std::chrono::milliseconds, const platform::CancelToken&) {};  // no pauses
    auto cfg = std::make_shared<Config>();
    cfg->modelFlag = "m";
    auto server = platform::BackgroundServer::Start("127.0.0.1", 0, NewRouter(svc, cfg));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    gateway_.emplace(std::move(server).value());
  }
  // A short time limit per upstream attempt, for the stalls.
  void startGatewayWithTimeLimit(std::chrono::milliseconds limit) {
    platform::CurlClientOptions o;
    o.timeout = limit;
    o.connectTimeout = limit;
    startGateway(std::move(o));
  }

  void TearDown() override {
    held_.Open();  // whatever a handler still waits for ends now
    resume_.Open();
    gateway_.reset();
    space_.Stop();
  }

  uint16_t port() const { return gateway_->Port(); }

  // A normal chat, streamed and whole, must still come through.
  void expectServing(const std::string& after) {
    expectHealthy(port(), after);
    EXPECT_EQ(chunks(chat(port(), "ping", true).body),
              (std::vector<std::string>{"role", "c:Echo:", "c: ping", "finish:stop", "[DONE]"}))
        << "streamed chat after " << after;
    EXPECT_EQ(wholeContent(chat(port(), "pong", false)), "Echo: pong")
        << "whole chat after " << after;
  }

  // Handlers wait on these; TearDown opens them all, so no handler outlives
  // the test even when it fails half-way.
  Gate held_;  // opened only at the end of the test
  Gate resume_;
  ScriptedSpace space_;
  std::shared_ptr<platform::CurlClient> client_;
  std::optional<platform::BackgroundServer> gateway_;
};

// ------------------------------------------------------------ Space faults

TEST_F(FaultsTest, BrokenEventStreamsStillEndCleanly) {
  startGatewayWithTimeLimit(2s);
  std::string endless = "event: generating\ndata: [[{\"role\": \"assistant\", \"content\": \"";
  endless.append(4 << 20, 'x');  // and never a line feed
  struct Case {
    const char* name;
    testsupport::Handler stream;
    std::vector<std::string> streamed;
    std::string whole;
  } cases[] = {
      {"reset mid-stream",
       [](const RecordedRequest&, Reply& reply) {
         reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
         reply.Write(snapshot("He"));
         reply.Write(snapshot("Hello"));
         reply.Cut();
       },
       {"role", "c:He", "c:llo", "finish:stop", "[DONE]"},
       "Hello"},
      {"stall mid-stream until the time limit",
       [this](const RecordedRequest&, Reply& reply) {
         reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
         reply.Write(snapshot("He"));
         held_.Wait();
       },
       {"role", "c:He", "finish:stop", "[DONE]"},
       "He"},
      {"malformed JSON lines are passed over",
       streamOf({snapshot("He"), "data: [[{\"role\": \"assistant\", \"content\": \"Hel\n",
                 "data: not json\n", "data: {\"a\":\n\n", "data: [1, 2]\n\n", snapshot("Hello")}),
       {"role", "c:He", "c:llo", "finish:stop", "[DONE]"},
       "Hello"},
      // Invalid bytes become U+FFFD (EF BF BD); the valid text around them stays.
      {"invalid UTF-8",
       streamOf(
           {snapshot("He"), snapshot("He\xff\xfe!"), snapshot("He\xff\xfe! w\xc3y \xed\xa0\x80")}),
       {"role", "c:He", "c:\xEF\xBF\xBD\xEF\xBF\xBD!",
        "c: w\xEF\xBF\xBDy \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "finish:stop", "[DONE]"},
       "He\xEF\xBF\xBD\xEF\xBF\xBD! w\xEF\xBF\xBDy \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"endless line",
       [endless](const RecordedRequest&, Reply& reply) {
         reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
         reply.Write(snapshot("He"));
         reply.Write(endless);
       },
       {"role", "c:He", "finish:stop", "[DONE]"},
       "He"},
  };
  for (auto& c : cases) {
    space_.OnStream(std::string(c.name) + " s", c.stream);
    space_.OnStream(std::string(c.name) + " w", c.stream);
    Answer s = chat(port(), std::string(c.name) + " s", true);
    EXPECT_EQ(s.status, 200) << c.name;
    EXPECT_TRUE(s.complete) << c.name << ": the chunked body must end properly";
    EXPECT_TRUE(validUtf8(s.body)) << c.name;
    EXPECT_EQ(chunks(s.body), c.streamed) << c.name;
    Answer w = chat(port(), std::string(c.name) + " w", false);
    EXPECT_TRUE(validUtf8(w.body)) << c.name;
    EXPECT_EQ(wholeContent(w), c.whole) << c.name;
    expectServing(c.name);
  }
}

TEST_F(FaultsTest, FailuresBeforeTheAnswerAre502WithTheirCause) {
  startGatewayWithTimeLimit(500ms);
  auto stall = [this](const RecordedRequest&, Reply&) { held_.Wait(); };
  auto garbage = [](std::string body) {
    return [body](const RecordedRequest&, Reply& reply) { reply.Send(200, body); };
  };
  struct Case {
    const char* name;
    bool joinFault;  // else the stream request's
    testsupport::Handler handler;
    std::string want;  // the start of the 502 body
  } cases[] = {
      {"join stalls before its headers", true, stall,
       "Upstream gateway error: upstream join error: request failed after 5 retries: "
       "Timeout was reached"},
      {"stream stalls before its headers", false, stall,
       "Upstream gateway error: upstream stream error: request failed after 5 retries: "
       "Timeout was reached"},
      {"join answers with HTML", true, garbage("<html>busy</html>"),
       "Upstream gateway error: failed to parse Gradio event ID\n"},
      {"join answers with a number as id", true, garbage(R"({"event_id":42})"),
       "Upstream gateway error: failed to parse Gradio event ID\n"},
      {"join body cut short", true,
       [](const RecordedRequest&, Reply& reply) {
         reply.BeginFixed(200, 64);
         reply.Write(R"({"event_)");
         reply.Cut();
       },
       "Upstream gateway error: failed to parse Gradio event ID\n"},
      {"join reset before any reply", true,
       [](const RecordedRequest&, Reply& reply) { reply.Cut(); },
       "Upstream gateway error: upstream join error: request failed after 5 retries: "},
  };
  for (auto& c : cases) {
    for (bool stream : {true, false}) {
      std::string text = std::string(c.name) + (stream ? " s" : " w");
      auto on = c.joinFault ? &ScriptedSpace::OnJoin : &ScriptedSpace::OnStream;
      (space_.*on)(text, c.handler);
      Answer a = chat(port(), text, stream);
      EXPECT_EQ(a.status, 502) << text;
      EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8") << text;
      EXPECT_EQ(a.body.substr(0, c.want.size()), c.want) << text;
      EXPECT_EQ(a.body.back(), '\n') << text;
    }
    expectServing(c.name);
  }
}

TEST_F(FaultsTest, AStalledSpaceHoldsOnlyItsOwnRequest) {
  startGateway();  // the real 300 s limit: only the gate ends the stall
  space_.OnStream("slow", [this](const RecordedRequest&, Reply& reply) {
    reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
    reply.Write(snapshot("He"));
    resume_.Wait();
    reply.Write(snapshot("Hello"));
  });
  RawClient stalled(port());
  stalled.Send(chatRequest("slow", true));
  ASSERT_TRUE(stalled.ReadUntil(R"("content":"He")"));

  expectServing("a stalled stream");
  resume_.Open();
  Answer a = parseAnswer(stalled.ReadAll());
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(chunks(a.body),
            (std::vector<std::string>{"role", "c:He", "c:llo", "finish:stop", "[DONE]"}));
}

TEST_F(FaultsTest, AnEndlessLineCostsMemoryInProportionOnly) {
  startGateway();
  constexpr size_t kLine = 8 << 20;
  const std::string piece(64 << 10, 'x');
  space_.OnStream("endless", [piece](const RecordedRequest&, Reply& reply) {
    reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
    reply.Write(snapshot("ok"));
    reply.Write("data: [[{\"role\": \"assistant\", \"content\": \"");
    for (size_t sent = 0; sent < kLine; sent += piece.size()) {
      if (!reply.Write(piece)) return;
    }
  });
  // VmHWM, the peak resident size, restarts from the current size after a
  // write of "5" to clear_refs (Linux 4.0).
  auto kib = [](const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1L;
  };
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = kib("VmRSS:");
  Answer a = chat(port(), "endless", true);
  const long peak = kib("VmHWM:");
  EXPECT_EQ(chunks(a.body), (std::vector<std::string>{"role", "c:ok", "finish:stop", "[DONE]"}));
  ASSERT_GT(before, 0);
  // The line is held once while it grows (a string doubling its capacity);
  // eight times its size leaves room for the allocator and sanitizers while
  // catching a copy per received piece.
#if defined(__SANITIZE_THREAD__)
  constexpr long kAllowedKiB = 4 * 8 * (kLine >> 10);  // TSan shadows every byte
#else
  constexpr long kAllowedKiB = 8 * (kLine >> 10);
#endif
  EXPECT_LT(peak - before, kAllowedKiB) << "peak growth in KiB";
  expectServing("an endless line");
}

// ----------------------------------------------------------- client faults

TEST_F(FaultsTest, AClientGoneMidStreamLeavesTheUpstreamToFinish) {
  startGateway();
  auto streamEnded = std::make_shared<std::atomic<bool>>(false);
  space_.OnStream("bye", [this, streamEnded](const RecordedRequest&, Reply& reply) {
    reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
    reply.Write(snapshot("He"));
    resume_.Wait();  // until the client has gone
    std::string text = "He";
    for (int i = 0; i < 50; ++i) reply.Write(snapshot(text += std::string(1024, 'a' + i % 26)));
    reply.End();
    *streamEnded = true;
  });
  {
    RawClient c(port());
    c.Send(chatRequest("bye", true));
    ASSERT_TRUE(c.ReadUntil(R"("content":"He")"));
  }  // gone
  resume_.Open();
  // The gateway reads the Space's stream to its end: the stream's pooled
  // handle (the join's, reused) comes back once the transfer has finished.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!(*streamEnded && client_->IdleHandles() == 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(*streamEnded);
  EXPECT_EQ(client_->IdleHandles(), 1u) << "the upstream transfer ran to its end";
  expectServing("a client gone mid-stream");
}

TEST_F(FaultsTest, ASlowReaderBlocksOnlyItsOwnStream) {
  startGateway();
  // Far more than the socket buffers on both sides hold, so the gateway's
  // writes to the slow reader block until it reads.
  constexpr int kPieces = 12;
  constexpr size_t kPiece = 512 << 10;
  std::string want;
  for (int i = 0; i < kPieces; ++i) want.append(kPiece, static_cast<char>('a' + i));
  space_.OnStream("slow reader", [want](const RecordedRequest&, Reply& reply) {
    reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 1; i <= kPieces; ++i) {
      if (!reply.Write(snapshot(std::string_view(want).substr(0, i * kPiece)))) return;
    }
  });
  RawClient slow(port(), 4096);
  slow.Send(chatRequest("slow reader", true));

  expectServing("a slow reader");
  Answer a = parseAnswer(slow.ReadAll());
  EXPECT_TRUE(a.complete);
  std::vector<std::string> got = chunks(a.body);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(), "role");
  EXPECT_EQ(got[got.size() - 2], "finish:stop");
  EXPECT_EQ(got.back(), "[DONE]");
  std::string content;
  for (const auto& g : got) {
    if (g.rfind("c:", 0) == 0) content += g.substr(2);
  }
  EXPECT_TRUE(content == want) << "content of " << content.size() << " bytes, want " << want.size();
}

TEST_F(FaultsTest, BadRequestsGetTheirAnswerAndHarmNoOtherStream) {
  startGateway();
  space_.OnStream("bystander", [this](const RecordedRequest&, Reply& reply) {
    reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
    reply.Write(snapshot("He"));
    resume_.Wait();
    reply.Write(snapshot("Hello"));
  });
  RawClient bystander(port());
  bystander.Send(chatRequest("bystander", true));
  ASSERT_TRUE(bystander.ReadUntil(R"("content":"He")"));

  auto post = [](const std::string& body) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::string bigHead = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 140; ++i)
    bigHead += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'p') + "\r\n";
  bigHead += "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // the start of the answer's body
  } cases[] = {
      {"no HTTP at all", "hello there\r\n\r\n", 400, "400 Bad Request"},
      {"header line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400,
       "400 Bad Request"},
      {"Content-Length not a number",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n", 400,
       "400 Bad Request"},
      {"broken chunked framing",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n{}\r\n0\r\n\r\n",
       400, "400 Bad Request"},
      {"header block over 1 MiB", bigHead, 431, "431 Request Header Fields Too Large"},
      // The announced length alone is refused: the 64 MiB never need be sent.
      {"body over 64 MiB",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n{", 413,
       "413 Request Entity Too Large"},
      {"truncated JSON", post(R"({"messages":[{"role":"user")"), 400, "Invalid JSON request: "},
      {"JSON of the wrong shape", post(R"({"messages":"hi"})"), 400, "Invalid JSON request: "},
      {"not JSON", post("messages=hi"), 400, "Invalid JSON request: "},
      {"invalid UTF-8 in a key", post("{\"mess\xff\":1}"), 400,
       "messages array must not be empty\n"},
  };
  for (const auto& c : cases) {
    Answer a = roundTrip(port(), c.request);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body.substr(0, c.body.size()), c.body) << c.name;
    expectHealthy(port(), c.name);
  }
  resume_.Open();
  Answer a = parseAnswer(bystander.ReadAll());
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(chunks(a.body),
            (std::vector<std::string>{"role", "c:He", "c:llo", "finish:stop", "[DONE]"}));
}

// ------------------------------------------------------------ SOCKS5 faults

// A SOCKS5 proxy on 127.0.0.1 that answers every connection's greeting with
// greetingReply and, when connectReply is not empty, the CONNECT request
// (ten bytes for an IPv4 target) with connectReply; then it hangs up.
class LyingProxy {
 public:
  LyingProxy(std::string greetingReply, std::string connectReply)
      : listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listen_.get(), 16);
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, g = std::move(greetingReply), c = std::move(connectReply)] {
      while (!stop_) {
        pollfd p{listen_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        platform::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.valid()) continue;
        if (!readN(conn.get(), 3)) continue;
        ::send(conn.get(), g.data(), g.size(), MSG_NOSIGNAL);
        if (!c.empty() && readN(conn.get(), 10))
          ::send(conn.get(), c.data(), c.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~LyingProxy() {
    stop_ = true;
    thread_.join();
  }
  std::string URL() const { return "socks5://127.0.0.1:" + std::to_string(port_); }

 private:
  static bool readN(int fd, size_t n) {
    char buf[64];
    for (size_t got = 0; got < n;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got), 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  platform::UniqueFd listen_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(FaultsTest, SocksProxiesThatStallOrLieAre502WithTheirError) {
  // A listener that never accepts: the kernel completes the TCP handshake, and
  // then the proxy stays silent.
  platform::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(silent.get(), 16), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string silentURL = "socks5://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  LyingProxy oldVersion(std::string("\x04\x00", 2), "");
  LyingProxy refuses(std::string("\x05\x00", 2), std::string("\x05\x07\x00\x01", 4));
  LyingProxy unknownMethod(std::string("\x05\x09", 2), "");
  const std::string prefix =
      "Upstream gateway error: upstream join error: request failed after 5 retries: ";
  struct Case {
    const char* name;
    std::string proxyURL;
    std::vector<std::string> want;  // parts of the 502 body, in order
  } cases[] = {
      {"stalls after accepting",
       silentURL,
       {prefix + "failed to read socks5 greeting response: ", "i/o timeout\n"}},
      {"wrong version byte", oldVersion.URL(), {prefix + "unsupported socks version: 0x04\n"}},
      {"bogus reply code",
       refuses.URL(),
       {prefix + "socks5 connect failed with reply code 0x07\n"}},
      {"unknown method",
       unknownMethod.URL(),
       {prefix + "socks5 proxy rejected authentication methods: 0x09\n"}},
  };
  for (const auto& c : cases) {
    platform::CurlClientOptions o;
    o.timeout = 1s;
    o.connectTimeout = 500ms;  // also the dial hook's deadline
    o.dial = socks::MakeSOCKS5DialHook(c.proxyURL);
    o.dialKey = c.proxyURL;
    gateway_.reset();
    startGateway(std::move(o));
    auto failing = std::async(std::launch::async, [&] { return chat(port(), "via proxy", true); });
    expectHealthy(port(), std::string("while the proxy ") + c.name);
    Answer got = failing.get();
    EXPECT_EQ(got.status, 502) << c.name;
    size_t at = 0;
    for (const auto& part : c.want) {
      size_t found = got.body.find(part, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": want " << part << " in " << got.body;
      if (found != std::string::npos) at = found + part.size();
    }
    EXPECT_EQ(got.body.substr(0, c.want[0].size()), c.want[0]) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::gateway
