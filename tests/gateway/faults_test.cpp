// Faults on every side of the gateway, served in-process on 127.0.0.1 and
// spoken to over raw sockets: a Space that misbehaves byte by byte (the fake
// Space, scripted per chat), clients that misbehave, and SOCKS5 proxies that
// stall or lie. Every case checks that the gateway goes on serving other requests and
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
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/json.hpp"
#include "base/fd.hpp"
#include "gateway/endpoints.hpp"
#include "http_client/beast_client.hpp"
#include "http_server/server.hpp"
#include "socks/socks5_dialer.hpp"
#include "support/fake_space.hpp"
#include "support/raw_client.hpp"
#include "support/test_ca.hpp"
#include "support/tls_front.hpp"

namespace tavrin::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::ParseAnswer;
using testsupport::RawClient;
using testsupport::SpaceReply;
using testsupport::StreamStep;

// Every wait in these tests gives up after this, so a hanging gateway fails
// its test instead of hanging the suite.
constexpr auto kPatience = 30s;

// ---------------------------------------------------------------- the client

// Asks for text: these tests read the plain-text error bodies (a client that
// sends JSON and accepts anything gets them as JSON: AcceptsJsonErrors).
std::string chatRequest(std::string_view text, bool stream) {
  std::string body = std::string(R"({"stream":)") + (stream ? "true" : "false") +
                     R"(,"messages":[{"role":"user","content":")" + std::string(text) + R"("}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         "Accept: text/plain, text/event-stream\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

Answer roundTrip(uint16_t port, const std::string& rawRequest) {
  return testsupport::Exchange(port, rawRequest);
}

Answer chat(uint16_t port, std::string_view text, bool stream) {
  return roundTrip(port, chatRequest(text, stream));
}

// The client's event stream as one short line per chunk: "role", "r:text",
// "c:text", "finish:reason", "error:code" (an error event), "[DONE]", or
// "<bad:...>" for anything else.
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
    if (const auto* e = v->as_object().if_contains("error")) {
      out.push_back("error:" + std::string(e->at("code").as_string()));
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

// One generating event whose assistant content is rawContent, put into the
// JSON text as it is (so a test can slip invalid bytes into it).
std::string snapshot(std::string_view rawContent) {
  return "event: generating\ndata: [[{\"role\": \"user\", \"content\": \"q\"}, "
         "{\"role\": \"assistant\", \"metadata\": null, \"content\": \"" +
         std::string(rawContent) + "\", \"options\": null}], \"\", null]\n\n";
}

// A reply of the fake Space in its JSON script form.
SpaceReply reply(std::string_view script) {
  auto s = testsupport::ReadSpaceScript(script);
  EXPECT_TRUE(s.ok()) << script;
  return s.ok() ? s->reply : SpaceReply();
}

// A stream of these bytes, each written at once, then Gradio's complete
// event, or with complete false the end of the stream without it.
SpaceReply rawStream(std::vector<std::string> pieces, bool complete = true) {
  SpaceReply r;
  r.steps.clear();
  for (auto& p : pieces) r.steps.push_back({StreamStep::Kind::kRaw, std::move(p)});
  // The fake Space's own complete event would carry its script's (empty) text.
  if (complete) r.steps.push_back({StreamStep::Kind::kRaw, "event: complete\ndata: null\n\n"});
  r.steps.push_back({StreamStep::Kind::kEnd, ""});
  return r;
}

// ------------------------------------------------------------------ fixture

class FaultsTest : public ::testing::Test {
 protected:
  // The gateway in front of space_ with the given upstream client options
  // (the service's own defaults but for what a test changes).
  void SetUp() override {
    auto space = testsupport::FakeSpace::Start();
    ASSERT_TRUE(space.ok()) << space.error().Message();
    space_.emplace(std::move(space).value());
  }

  // The fake Space's behaviour for the chat whose user message is text; every
  // other chat is echoed ("Echo: ", then "Echo: <text>").
  void on(const std::string& text, SpaceReply r) {
    script_.byMessage.emplace_back(text, std::move(r));
    space_->Script(script_);
  }

  // endpoint: the Space's base URL, when not the fake Space's own.
  void startGateway(http_client::BeastClientOptions options = {}, std::string endpoint = "") {
    client_ = std::make_shared<http_client::BeastClient>(std::move(options));
    auto svc =
        upstream::NewQwenService(endpoint.empty() ? space_->BaseUrl() : endpoint, "", "", true);
    svc->client = client_;
    if (!realPauses_) {
      svc->sleep = [](std::chrono::milliseconds, const runtime::CancelToken&) {};  // no pauses
    }
    auto cfg = std::make_shared<Config>();
    cfg->modelFlag = "m";
    auto server = http_server::BackgroundServer::Start("127.0.0.1", 0, NewRouter(svc, cfg));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    gateway_.emplace(std::move(server).value());
  }
  // A short time limit per upstream attempt, for the stalls.
  void startGatewayWithTimeLimit(std::chrono::milliseconds limit) {
    http_client::BeastClientOptions o;
    o.timeout = limit;
    o.connectTimeout = limit;
    startGateway(std::move(o));
  }

  void TearDown() override {
    gateway_.reset();
    space_.reset();  // ends what the Space still holds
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

  // Lets the one stream the Space holds go on.
  void resume() {
    ASSERT_TRUE(space_->WaitForHeld(1, kPatience));
    space_->Release();
  }

  std::optional<testsupport::FakeSpace> space_;
  bool realPauses_ = false;  // the retry loop's real 1, 1, 2, 3 s pauses
  testsupport::SpaceScript script_;
  std::shared_ptr<http_client::BeastClient> client_;
  std::optional<http_server::BackgroundServer> gateway_;
};

// ------------------------------------------------------------ Space faults

// A stream that breaks, stalls or ends before Gradio's complete event is a
// failure: streamed, the text sent stays and an error event ends the answer;
// whole, the answer is a 502. Either way the client's answer ends properly.
TEST_F(FaultsTest, BrokenEventStreamsStillEndCleanly) {
  startGatewayWithTimeLimit(2s);
  std::string endless = "event: generating\ndata: [[{\"role\": \"assistant\", \"content\": \"";
  endless.append(4 << 20, 'x');  // and never a line feed
  struct Case {
    const char* name;
    SpaceReply stream;
    std::vector<std::string> streamed;
    std::string whole;
  } cases[] = {
      {"reset mid-stream",
       reply(R"({"pieces": ["He", "llo"], "cutAfter": 2})"),
       {"role", "c:He", "c:llo", "error:stream_closed", "[DONE]"},
       "<502:Upstream gateway error: the Space's stream broke off before the answer was complete"},
      {"stall mid-stream until the time limit",
       reply(R"({"pieces": ["He"], "stallAfter": 1, "heartbeatMs": 0})"),
       {"role", "c:He", "error:timeout", "[DONE]"},
       "<502:Upstream gateway error: the Space's stream timed out before the answer was complete"},
      {"malformed JSON lines are passed over",
       rawStream({snapshot("He"), "data: [[{\"role\": \"assistant\", \"content\": \"Hel\n",
                  "data: not json\n", "data: {\"a\":\n\n", "data: [1, 2]\n\n", snapshot("Hello")}),
       {"role", "c:He", "c:llo", "finish:stop", "[DONE]"},
       "Hello"},
      // Invalid bytes become U+FFFD (EF BF BD); the valid text around them stays.
      {"invalid UTF-8",
       rawStream(
           {snapshot("He"), snapshot("He\xff\xfe!"), snapshot("He\xff\xfe! w\xc3y \xed\xa0\x80")}),
       {"role", "c:He", "c:\xEF\xBF\xBD\xEF\xBF\xBD!",
        "c: w\xEF\xBF\xBDy \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "finish:stop", "[DONE]"},
       "He\xEF\xBF\xBD\xEF\xBF\xBD! w\xEF\xBF\xBDy \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"endless line",
       rawStream({snapshot("He"), endless}, false),
       {"role", "c:He", "error:stream_closed", "[DONE]"},
       "<502:Upstream gateway error: the Space closed the stream before the answer was complete"},
  };
  for (auto& c : cases) {
    on(std::string(c.name) + " s", c.stream);
    on(std::string(c.name) + " w", c.stream);
    Answer s = chat(port(), std::string(c.name) + " s", true);
    EXPECT_EQ(s.status, 200) << c.name;
    EXPECT_TRUE(s.complete) << c.name << ": the chunked body must end properly";
    EXPECT_TRUE(validUtf8(s.body)) << c.name;
    EXPECT_EQ(chunks(s.body), c.streamed) << c.name;
    Answer w = chat(port(), std::string(c.name) + " w", false);
    EXPECT_TRUE(validUtf8(w.body)) << c.name;
    EXPECT_EQ(wholeContent(w).substr(0, c.whole.size()), c.whole) << c.name;
    expectServing(c.name);
  }
}

// The Space over HTTPS: a certificate the client cannot accept fails the
// handshake, and the caller learns why from the 502.
TEST_F(FaultsTest, RefusedCertificatesAre502WithTheirCause) {
  testsupport::TestCa ca, stranger;
  struct Case {
    const char* name;
    testsupport::TestCa::Leaf leaf;
    std::string want;  // the 502 body's ending, or empty: the chat comes through
  } cases[] = {
      {"trusted", ca.Issue({"localhost"}), ""},
      {"another host's", ca.Issue({"space.test"}), "hostname mismatch\n"},
      {"untrusted", stranger.Issue({"localhost"}),
       "self-signed certificate in certificate chain\n"},
      {"expired", ca.Issue({"localhost"}, true), "certificate has expired\n"},
  };
  for (auto& c : cases) {
    testsupport::TlsFront front(c.leaf, space_->Port());
    http_client::BeastClientOptions o;
    o.caInfo = ca.CaFile();
    gateway_.reset();
    startGateway(std::move(o), "https://localhost:" + std::to_string(front.Port()));
    if (c.want.empty()) {
      expectServing(std::string("a ") + c.name + " certificate");
      continue;
    }
    for (bool stream : {true, false}) {
      Answer a = chat(port(), c.name, stream);
      EXPECT_EQ(a.status, 502) << c.name;
      EXPECT_EQ(a.body.rfind("Upstream gateway error: upstream join error: request failed after "
                             "5 retries: TLS handshake with localhost failed: certificate verify "
                             "failed: ",
                             0),
                0u)
          << c.name << ": " << a.body;
      EXPECT_TRUE(a.body.ends_with(c.want)) << c.name << ": " << a.body;
    }
  }
}

TEST_F(FaultsTest, FailuresBeforeTheAnswerAre502WithTheirCause) {
  startGatewayWithTimeLimit(500ms);
  // Every attempt gets the fault, however often the client retries.
  struct Case {
    const char* name;
    const char* script;
    std::string want;  // the start of the 502 body
  } cases[] = {
      {"join stalls before its headers", R"({"joinStatus": "stall"})",
       "Upstream gateway error: upstream join error: request failed after 5 retries: "
       "waiting for the reply: timed out"},
      {"stream stalls before its headers", R"({"streamStatus": "stall"})",
       "Upstream gateway error: upstream stream error: request failed after 5 retries: "
       "waiting for the reply: timed out"},
      {"join answers with HTML", R"({"joinBody": "<html>busy</html>"})",
       "Upstream gateway error: failed to parse Gradio event ID\n"},
      {"join answers with a number as id", R"({"joinBody": {"event_id": 42}})",
       "Upstream gateway error: failed to parse Gradio event ID\n"},
      {"join body cut short", R"({"joinStatus": "cutBody"})",
       "Upstream gateway error: failed to parse Gradio event ID\n"},
      {"join reset before any reply", R"({"joinStatus": "cut"})",
       "Upstream gateway error: upstream join error: request failed after 5 retries: "},
  };
  for (auto& c : cases) {
    for (bool stream : {true, false}) {
      std::string text = std::string(c.name) + (stream ? " s" : " w");
      on(text, reply(c.script));
      Answer a = chat(port(), text, stream);
      EXPECT_EQ(a.status, 502) << text;
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8") << text;
      EXPECT_EQ(a.body.substr(0, c.want.size()), c.want) << text;
      EXPECT_EQ(a.body.back(), '\n') << text;
    }
    expectServing(c.name);
  }
}

TEST_F(FaultsTest, AStalledSpaceHoldsOnlyItsOwnRequest) {
  startGateway();  // the real 300 s limit: only the gate ends the stall
  on("slow", reply(R"({"pieces": ["He", "llo"], "stallAfter": 1})"));
  RawClient stalled(port());
  stalled.Send(chatRequest("slow", true));
  ASSERT_TRUE(stalled.WaitFor(R"("content":"He")"));

  expectServing("a stalled stream");
  resume();
  Answer a = ParseAnswer(stalled.ReadAll());
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(chunks(a.body),
            (std::vector<std::string>{"role", "c:He", "c:llo", "finish:stop", "[DONE]"}));
}

TEST_F(FaultsTest, AnEndlessLineCostsMemoryInProportionOnly) {
  startGateway();
  constexpr size_t kLine = 8 << 20;
  // Written in pieces, as a Space would send a line that grows: the script
  // holds them before the measurement starts.
  std::vector<std::string> pieces = {snapshot("ok"),
                                     "data: [[{\"role\": \"assistant\", \"content\": \""};
  for (size_t sent = 0; sent < kLine; sent += 64 << 10) pieces.emplace_back(64 << 10, 'x');
  on("endless", rawStream(std::move(pieces), false));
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
  // The line never ends, so neither does the answer: the stream closes without completing.
  EXPECT_EQ(chunks(a.body),
            (std::vector<std::string>{"role", "c:ok", "error:stream_closed", "[DONE]"}));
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

TEST_F(FaultsTest, AClientGoneMidStreamClosesTheSpaceStreamWithinASecond) {
  startGateway();
  // "He", then nothing but heartbeats (so the Space notices a closed
  // connection when it writes the next one).
  on("bye", reply(R"({"pieces": ["He", "never"], "stallAfter": 1, "heartbeatMs": 100})"));
  for (bool reset : {false, true}) {
    {
      RawClient c(port());
      c.Send(chatRequest("bye", true));
      ASSERT_TRUE(c.WaitFor(R"("content":"He")"));
      if (reset) c.Abort();
    }  // gone: closed, or reset
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(space_->WaitForStreamsToEnd(kPatience)) << "the Space's stream stayed open";
    const auto took = std::chrono::steady_clock::now() - gone;
    // The gateway closes its side within a second; the Space notices at its
    // next heartbeat.
    EXPECT_LT(took, 1500ms) << (reset ? "reset" : "closed");
    auto streams = space_->Streams();
    ASSERT_FALSE(streams.empty());
    EXPECT_NE(streams.back().end, "end") << "the stream ran to its end";
  }
  expectServing("a client gone mid-stream");
}

// Before the answer has begun the gateway writes nothing, so only the
// connection itself tells that the client left: the stalled join is dropped
// and no retry follows the pause it cut short.
TEST_F(FaultsTest, AClientGoneBeforeTheAnswerStopsTheJoinAndTheRetries) {
  realPauses_ = true;
  startGateway();
  auto until = [](auto pred) {
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         !pred() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  };
  struct Case {
    const char* text;
    const char* script;
  } cases[] = {
      {"stalled join", R"({"joinStatuses": ["stall"]})"},
      {"retry pause", R"({"joinStatuses": [503, 503, 503, 503, 503]})"},
  };
  for (const auto& c : cases) {
    on(c.text, reply(c.script));
    const size_t before = space_->RecordedRequests().size();
    std::chrono::steady_clock::time_point gone;
    {
      RawClient client(port());
      client.Send(chatRequest(c.text, true));
      ASSERT_TRUE(until([&] { return space_->RecordedRequests().size() == before + 1; }));
      if (std::string_view(c.text) == "stalled join") {
        ASSERT_TRUE(space_->WaitForHeld(1, kPatience));
      }
      gone = std::chrono::steady_clock::now();
    }  // gone
    if (std::string_view(c.text) == "stalled join") {
      ASSERT_TRUE(until([&] { return space_->Held() == 0; })) << "the join stayed open";
      auto took = std::chrono::steady_clock::now() - gone;
      EXPECT_LT(took, 1500ms);
      std::printf("[figures] client gone in a stalled join: Space's join closed after %.1f ms\n",
                  std::chrono::duration<double, std::milli>(took).count());
    } else {
      // Uncancelled, the pauses of 1 s and 1 s would let two more attempts
      // through in this time.
      std::this_thread::sleep_for(2500ms);
      EXPECT_EQ(space_->RecordedRequests().size(), before + 1) << "a retry after the client left";
    }
  }
  expectServing("clients gone before their answers");
}

TEST_F(FaultsTest, ASlowReaderBlocksOnlyItsOwnStream) {
  startGateway();
  // Far more than the socket buffers on both sides hold, so the gateway's
  // writes to the slow reader block until it reads.
  constexpr int kPieces = 12;
  constexpr size_t kPiece = 512 << 10;
  std::string want;
  for (int i = 0; i < kPieces; ++i) want.append(kPiece, static_cast<char>('a' + i));
  SpaceReply slowReader;
  slowReader.steps.clear();
  for (int i = 0; i < kPieces; ++i) {
    slowReader.steps.push_back({StreamStep::Kind::kAppend, want.substr(i * kPiece, kPiece)});
  }
  on("slow reader", std::move(slowReader));
  RawClient slow(port(), {.receiveBuffer = 4096});
  slow.Send(chatRequest("slow reader", true));

  expectServing("a slow reader");
  Answer a = ParseAnswer(slow.ReadAll());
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
  on("bystander", reply(R"({"pieces": ["He", "llo"], "stallAfter": 1})"));
  RawClient bystander(port());
  bystander.Send(chatRequest("bystander", true));
  ASSERT_TRUE(bystander.WaitFor(R"("content":"He")"));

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
  resume();
  Answer a = ParseAnswer(bystander.ReadAll());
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
        base::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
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

  base::UniqueFd listen_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(FaultsTest, SocksProxiesThatStallOrLieAre502WithTheirError) {
  // A listener that never accepts: the kernel completes the TCP handshake, and
  // then the proxy stays silent.
  base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
    http_client::BeastClientOptions o;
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

// Settings that cannot work fail each request at once, in plain words, and
// are not retried: the same setting fails the same way every time.
TEST_F(FaultsTest, SettingsThatCannotWorkSayWhyPerRequest) {
  const std::string prefix = "Upstream gateway error: upstream join error: ";
  struct Case {
    const char* name;
    std::string proxyURL, endpoint, want;
  } cases[] = {
      {"an HTTP proxy", "http://u:s3cret@127.0.0.1:9", "",
       prefix + "the proxy URL's scheme \"http\" is not socks5 or socks5h: only a SOCKS5 proxy "
                "can be used (write socks5://host:port or socks5h://host:port)\n"},
      {"an endpoint without its scheme", "", "127.0.0.1:9",
       prefix + "invalid URL: it must begin with http:// or https://\n"},
  };
  for (const auto& c : cases) {
    http_client::BeastClientOptions o;
    if (!c.proxyURL.empty()) {
      o.dial = socks::MakeSOCKS5DialHook(c.proxyURL);
      o.dialKey = c.proxyURL;
    }
    gateway_.reset();
    startGateway(std::move(o), c.endpoint);
    Answer got = chat(port(), "hello", false);
    EXPECT_EQ(got.status, 502) << c.name;
    EXPECT_EQ(got.body, c.want) << c.name;
    EXPECT_TRUE(space_->RecordedRequests().empty()) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::gateway
