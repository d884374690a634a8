// The metrics of a gateway that answers through the fake Space: the
// exposition after a mix of answers (its values, and that promtool reads it
// as valid text format), labels that never carry a client's text, the
// connection counters of the server, and /readyz.
#include "gateway/metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/endpoints.hpp"
#include "gateway/metrics_registry.hpp"
#include "http_server/server.hpp"
#include "http_server/server_metrics.hpp"
#include "support/fake_space.hpp"
#include "support/raw_client.hpp"
#include "tokenizer/usage.hpp"
#include "upstream/metrics.hpp"

namespace tavrin::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;

// Builds a chat request body around one user message. The message is pasted in unescaped, so it
// must hold no quotes or backslashes. extra lands between the messages array and the closing
// brace, so a non-empty one must start with a comma, as in `,"stop":["How"]`.
std::string chatBody(std::string_view message, bool stream, std::string_view extra = "") {
  return std::string(R"({"model":"client-model-abc","stream":)") + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":")" + std::string(message) + "\"}]" +
         std::string(extra) + "}";
}

// The value of the sample named exactly key ("name{label=\"v\",...}" with
// the labels in name order, as the serializer writes them); nothing when the
// exposition has no such line.
std::optional<double> sample(const std::string& exposition, const std::string& key) {
  // Scans line by line and takes the first match. The space required right after the key stops it
  // from matching a longer name with the same beginning. For "tavrin_tool_calls_total 1" the key
  // is 23 characters long, index 23 is the space, and the number is parsed from index 24. HELP and
  // TYPE lines begin with '#', so they never match a metric name.
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ' ') {
      return std::strtod(line.c_str() + key.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

class MetricsTest : public ::testing::Test {
 protected:
  void start(http_server::ServerOptions so = {}) {
    auto space = testsupport::FakeSpace::Start();
    ASSERT_TRUE(space.ok()) << space.error().Message();
    space_.emplace(std::move(space).value());
    metrics_ = std::make_unique<gateway::MetricsRegistry>("9.8.7");
    auto svc = upstream::NewQwenService(space_->BaseUrl(), "", "", false);
    svc->sleep = [](std::chrono::milliseconds, const runtime::CancelToken&) {};
    if (countUsage_)
      svc->usage = std::make_shared<const tokenizer::UsageCounter>(TAVRIN_TOKENIZER_JSON);
    svc->metrics = std::make_shared<upstream::UpstreamMetrics>(metrics_->Registry(), false);
    so.metrics = std::make_shared<http_server::ServerMetrics>(metrics_->Registry());
    auto cfg = std::make_shared<Config>();
    cfg->modelFlag = "m";
    auto gm = std::make_shared<GatewayMetrics>(metrics_->Registry());
    auto server = http_server::BackgroundServer::Start(
        "127.0.0.1", 0, NewRouter(svc, cfg, gm, [this] { return ready_.load(); }), so);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_.emplace(std::move(server).value());
  }

  Answer exchange(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& headers = "") {
    return testsupport::Exchange(server_->Port(),
                                 testsupport::RawRequest(method, target, body, headers));
  }
  // Takes a fresh exposition on each call, so the result is the state at that moment. A missing
  // sample fails the test here and yields -1, which none of the expected values equals.
  double value(const std::string& key) {
    auto v = sample(metrics_->Exposition(), key);
    EXPECT_TRUE(v.has_value()) << key << " missing from\n" << metrics_->Exposition();
    return v.value_or(-1);
  }

  std::atomic<bool> ready_{true};
  bool countUsage_ = false;  // the service counts tokens
  std::unique_ptr<gateway::MetricsRegistry> metrics_;
  std::optional<testsupport::FakeSpace> space_;
  std::optional<http_server::BackgroundServer> server_;
};

TEST_F(MetricsTest, AMixOfAnswersIsCountedAndTheExpositionIsValidTextFormat) {
  start();
  // A message named under byMessage gets its own answer; any other, such as "hi", gets the
  // top-level pieces.
  ASSERT_TRUE(space_
                  ->Script(R"({"pieces":["Hel","lo"],"byMessage":{
                    "fail":{"joinStatus":503},
                    "tool":{"toolCalls":[{"name":"lookup","arguments":{"q":"x"}}]},
                    "stop":{"pieces":["Hello! ","How are you"]},
                    "prose":{"pieces":["no JSON here"]},
                    "object":{"json":{"a":1}}}})")
                  .ok());
  const std::string tools =
      R"(,"tools":[{"type":"function","function":{"name":"lookup","parameters":{"type":"object"}}}])";
  EXPECT_EQ(exchange("POST", "/v1/chat/completions", chatBody("hi", false)).status, 200);
  Answer streamed = exchange("POST", "/v1/chat/completions", chatBody("hi", true));
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;
  EXPECT_EQ(exchange("POST", "/chat/completions", chatBody("tool", true, tools)).status, 200);
  // The stop text opens the second piece, "How are you". The answer still finishes with reason
  // "stop", so it raises both that counter and the stop-sequence counter.
  EXPECT_EQ(exchange("POST", "/v1/chat/completions", chatBody("stop", false, R"(,"stop":["How"])"))
                .status,
            200);
  EXPECT_EQ(exchange("POST", "/v1/chat/completions", chatBody("fail", false)).status, 502);
  EXPECT_EQ(exchange("GET", "/v1/models").status, 200);
  // JSON asked for: prose is a failed extraction (streamed and whole alike),
  // a reply with a value is not.
  const std::string json = R"(,"response_format":{"type":"json_object"})";
  EXPECT_EQ(exchange("POST", "/v1/chat/completions", chatBody("prose", true, json)).status, 200);
  EXPECT_EQ(exchange("POST", "/v1/chat/completions", chatBody("prose", false, json)).status, 200);
  EXPECT_EQ(exchange("POST", "/v1/chat/completions", chatBody("object", false, json)).status, 200);

  // Six are the two "hi" chats, "stop", both "prose" chats and "object". The tool chat is counted
  // under the path it used, /chat/completions, and the failing one under 502.
  EXPECT_EQ(
      value(
          R"(tavrin_http_requests_total{method="POST",route="/v1/chat/completions",status="200"})"),
      6);
  EXPECT_EQ(
      value(
          R"(tavrin_http_requests_total{method="POST",route="/v1/chat/completions",status="502"})"),
      1);
  EXPECT_EQ(
      value(R"(tavrin_http_requests_total{method="POST",route="/chat/completions",status="200"})"),
      1);
  EXPECT_EQ(value(R"(tavrin_http_requests_total{method="GET",route="/v1/models",status="200"})"),
            1);
  EXPECT_EQ(value(R"(tavrin_chat_answers_total{finish_reason="stop"})"), 6);
  // Only the two "prose" chats count. Both were still answered with 200 and finish reason "stop",
  // so this counter is the only one here that shows the failure.
  EXPECT_EQ(value("tavrin_structured_output_failures_total"), 2);
  EXPECT_EQ(value(R"(tavrin_chat_answers_total{finish_reason="tool_calls"})"), 1);
  EXPECT_EQ(value(R"(tavrin_chat_answers_total{finish_reason="error"})"), 1);
  EXPECT_EQ(value(R"(tavrin_upstream_failures_total{kind="http_status"})"), 1);
  EXPECT_EQ(value("tavrin_tool_calls_total"), 1);
  EXPECT_EQ(value("tavrin_stop_sequences_hit_total"), 1);
  // Five join attempts for the failing chat, one for each of the other seven.
  EXPECT_EQ(value(R"(tavrin_upstream_attempts_total{request="join"})"), 12);
  // One fewer than the eight chats: the failing one never gets past its join, so it opens no
  // stream.
  EXPECT_EQ(value(R"(tavrin_upstream_attempts_total{request="stream"})"), 7);
  // Five attempts make four retries, since the first attempt is not one.
  EXPECT_EQ(value(R"(tavrin_upstream_retries_total{cause="status",code="503",request="join"})"), 4);
  // One observation per chat, not per attempt: the failing chat adds five to the attempts above
  // but one here.
  EXPECT_EQ(value(R"(tavrin_upstream_request_duration_seconds_count{request="join"})"), 8);
  // The three streamed chats: "hi", "tool" and "prose". Together with the five whole ones they
  // make up the eight chats in the duration counts below.
  EXPECT_EQ(value("tavrin_stream_first_chunk_seconds_count"), 3);
  EXPECT_EQ(value(R"(tavrin_chat_duration_seconds_count{stream="true"})"), 3);
  EXPECT_EQ(value(R"(tavrin_chat_duration_seconds_count{stream="false"})"), 5);
  EXPECT_EQ(value("tavrin_streams_in_flight"), 0);
  EXPECT_EQ(value(R"(tavrin_build_info{version="9.8.7"})"), 1);
  // Process values vary from run to run, so they only get lower bounds.
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GT(value("process_open_fds"), 0);
  EXPECT_GT(value("process_threads"), 1);
  // Seconds since the Unix epoch; 1.7e9 falls in November 2023. A start time counted from boot
  // would be far smaller.
  EXPECT_GT(value("process_start_time_seconds"), 1.7e9);

  // promtool (Debian's prometheus package) checks the syntax and the naming
  // rules; a problem makes it exit non-zero.
  char path[] = "/tmp/tavrin-metrics-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so path has to be a writable array and
  // not a pointer to a literal.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = metrics_->Exposition();
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // Errors are merged into the pipe so that promtool's complaints end up in the failure message.
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Called after the output was read to its end. The result is a wait status, so it is 0 only for
  // a normal exit with code 0; a shell that cannot find promtool exits with 127, which arrives as
  // 32512.
  int rc = ::pclose(p);
  ::unlink(path);
  EXPECT_EQ(rc, 0) << "promtool (installed by scripts/install-deps.sh): " << out << "\n" << text;
}

// The Responses route's answers count in the same series as the chat
// route's: the same replies, asked for through each route in turn, add the
// same amounts to every chat-answer metric.
TEST_F(MetricsTest, EveryChatRouteIsMeteredAlike) {
  countUsage_ = true;
  start();
  ASSERT_TRUE(space_
                  ->Script(R"({"pieces":["Hel","lo"],"byMessage":{
                    "fail":{"joinStatus":503},
                    "midway":{"steps":[{"text":"Hel"},{"error":"GPU out of memory"}]},
                    "tool":{"reasoning":"Think.","content":"Let me look.",
                            "toolCalls":[{"name":"lookup","arguments":{"q":"x"}}]}}})")
                  .ok());
  struct Ask {
    const char* message;
    bool stream;
    int status;
  } asks[] = {
      {"hi", false, 200},     {"hi", true, 200},     {"tool", false, 200},
      {"tool", true, 200},    {"fail", false, 502},  {"fail", true, 502},
      {"midway", false, 502}, {"midway", true, 200},  // begun: the failure is the stream's last
                                                      // event
  };
  const std::string chatTools =
      R"(,"tools":[{"type":"function","function":{"name":"lookup","parameters":{"type":"object"}}}])";
  const std::string responsesTools =
      R"(,"tools":[{"type":"function","name":"lookup","parameters":{"type":"object"}}])";
  auto body = [&](bool responses, const Ask& a) {
    const std::string stream = a.stream ? "true" : "false";
    const std::string tools = std::string_view(a.message) == "tool"
                                  ? (responses ? responsesTools : chatTools)
                                  : std::string();
    if (responses) {
      return R"({"input":")" + std::string(a.message) + R"(","stream":)" + stream + tools + "}";
    }
    // A stream's tokens are counted when the client asks for them; a
    // Responses answer always carries them.
    return chatBody(a.message, a.stream,
                    tools + (a.stream ? R"(,"stream_options":{"include_usage":true})" : ""));
  };
  const std::vector<std::string> series = {
      R"(tavrin_chat_answers_total{finish_reason="stop"})",
      R"(tavrin_chat_answers_total{finish_reason="tool_calls"})",
      R"(tavrin_chat_answers_total{finish_reason="error"})",
      R"(tavrin_upstream_failures_total{kind="http_status"})",
      R"(tavrin_upstream_failures_total{kind="remote"})",
      "tavrin_tool_calls_total",
      R"(tavrin_tokens_total{type="prompt"})",
      R"(tavrin_tokens_total{type="completion"})",
      "tavrin_stream_first_chunk_seconds_count",
      R"(tavrin_chat_duration_seconds_count{stream="true"})",
      R"(tavrin_chat_duration_seconds_count{stream="false"})",
  };
  auto snapshot = [&] {
    std::vector<double> v;
    const std::string text = metrics_->Exposition();
    for (const auto& key : series) v.push_back(sample(text, key).value_or(0));
    return v;
  };
  std::vector<double> before = snapshot();
  std::vector<std::vector<double>> added;
  for (const char* route : {"/v1/chat/completions", "/v1/responses"}) {
    for (const Ask& a : asks) {
      Answer got = exchange("POST", route, body(route[4] == 'r', a));
      EXPECT_EQ(got.status, a.status) << route << " " << a.message << " " << a.stream << "\n"
                                      << got.body;
    }
    std::vector<double> after = snapshot();
    std::vector<double> delta(after.size());
    for (size_t i = 0; i < after.size(); ++i) delta[i] = after[i] - before[i];
    added.push_back(delta);
    before = after;
  }
  for (size_t i = 0; i < series.size(); ++i) {
    EXPECT_EQ(added[1][i], added[0][i]) << series[i];
  }
  // The chat route's own figures, so that "alike" is not "both nothing".
  const std::vector<double> want = {2, 2, 4, 2, 2, 2, -1, -1, 3, 4, 4};
  for (size_t i = 0; i < series.size(); ++i) {
    if (want[i] < 0) {
      EXPECT_GT(added[0][i], 0) << series[i];
    } else {
      EXPECT_EQ(added[0][i], want[i]) << series[i];
    }
  }
  EXPECT_EQ(value("tavrin_streams_in_flight"), 0);
}

TEST_F(MetricsTest, LabelsNeverCarryAClientsText) {
  start();
  ASSERT_TRUE(space_->Script(R"({"pieces":["ok"]})").ok());
  const std::string headers =
      "Authorization: Bearer sk-secret-key-77\r\nX-Request-Id: req-id-55\r\n"
      "X-HF-Token: hf_token_66\r\nX-Model-ID: header-model-88\r\n";
  // Three requests put client text everywhere a label might pick it up: message, model and headers
  // here, then an unknown path with a query, then an unknown method on a path holding a model id.
  exchange("POST", "/v1/chat/completions", chatBody("private words", true), headers);
  exchange("GET", "/v1/secret-path-99?key=query-44", "", headers);
  exchange("BREW", "/v1/models/some-model-33", "", headers);
  const std::string text = metrics_->Exposition();
  // Each entry is a fragment of something sent above; "client-model" comes from the body
  // chatBody() builds.
  for (const char* secret : {"sk-secret", "req-id", "hf_token", "header-model", "client-model",
                             "private", "secret-path", "query-44", "some-model", "BREW"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  EXPECT_EQ(value(R"(tavrin_http_requests_total{method="GET",route="other",status="404"})"), 1);
  // The route is still recognised although the method is refused: the id collapses to {id} and
  // BREW to "other".
  EXPECT_EQ(
      value(R"(tavrin_http_requests_total{method="other",route="/v1/models/{id}",status="405"})"),
      1);
}

TEST_F(MetricsTest, ReadyzAnswers503OnceTheDrainHasBegunAndHealthzKeepsItsBytes) {
  start();
  Answer health = exchange("GET", "/healthz");
  Answer ready = exchange("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");
  EXPECT_EQ(ready.Header("Content-Type"), "application/json");
  // Only the readiness answer may change from here on; the health bodies taken before and after
  // must be identical.
  ready_ = false;
  Answer draining = exchange("GET", "/readyz");
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, "{\"status\":\"draining\"}\n");
  Answer healthAfter = exchange("GET", "/healthz");
  EXPECT_EQ(healthAfter.status, 200);
  EXPECT_EQ(healthAfter.body, "{\"status\":\"ok\",\"service\":\"tavrin\",\"model\":\"m\"}\n");
  EXPECT_EQ(health.body, healthAfter.body);
}

// The server's own counters: time limits and the refusal at the cap.
TEST_F(MetricsTest, ServerCountsTimeLimitsAndRefusalsAtTheCap) {
  http_server::ServerOptions so;
  so.timeouts.header = 300ms;
  so.timeouts.idle = 300ms;
  so.maxConnections = 1;
  start(so);
  // A request whose headers never end: 408 after the header limit.
  {
    testsupport::RawClient c(server_->Port());
    c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n");
    EXPECT_NE(c.ReadAll().find("408"), std::string::npos);
  }
  // A kept-alive connection that sends nothing more: closed after the idle limit.
  {
    testsupport::RawClient c(server_->Port());
    c.Send(testsupport::RawRequest("GET", "/healthz", "", "", true));
    c.ReadAll();
  }
  // One connection busy with a held stream fills the cap; the next gets 503.
  ASSERT_TRUE(space_->Script(R"({"steps":["hold"]})").ok());
  testsupport::RawClient busy(server_->Port());
  busy.Send(testsupport::RawRequest("POST", "/v1/chat/completions", chatBody("hi", true)));
  ASSERT_TRUE(space_->WaitForHeld(1, 10s));
  EXPECT_EQ(value("tavrin_streams_in_flight"), 1);
  EXPECT_EQ(value("tavrin_open_connections"), 1);
  Answer refused = exchange("GET", "/healthz");
  EXPECT_EQ(refused.status, 503);
  space_->Release();
  busy.ReadAll();

  EXPECT_EQ(value(R"(tavrin_time_limits_hit_total{limit="header"})"), 1);
  EXPECT_EQ(value(R"(tavrin_time_limits_hit_total{limit="idle"})"), 1);
  EXPECT_EQ(value(R"(tavrin_connections_refused_total{limit="connections"})"), 1);
}

TEST(RouteLabelTest, RoutesKeepTheirPathsEverythingElseIsBounded) {
  struct Case {
    std::string_view path, label;
  } cases[] = {
      {"/v1/chat/completions", "/v1/chat/completions"},
      {"/v1/responses", "/v1/responses"},
      {"/models", "/models"},
      {"/healthz", "/healthz"},
      {"/readyz", "/readyz"},
      {"/", "/"},
      {"/v1/models/Qwen%2FQwen3", "/v1/models/{id}"},
      {"/models/x", "/models/{id}"},
      {"/v1/models/", "other"},
      {"/v1/chat/completions/", "other"},
      {"/v1/responses/resp_1", "/v1/responses/{id}"},
      {"/responses/resp_1/input_items", "/responses/{id}/input_items"},
      {"/v1/responses/a/b", "other"},
      {"/chat", "/chat"},
      {"/chat/app-0123abcd.js", "/chat/{file}"},
      {"/chat/", "other"},
      {"/anything/else", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteLabel(c.path), c.label) << c.path;
}

}  // namespace
}  // namespace tavrin::gateway
