#include "upstream/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_client/beast_client.hpp"
#include "support/local_http_server.hpp"

namespace tavrin::upstream {
namespace {

using namespace std::chrono_literals;
using http_client::ClientRequest;
using http_client::ClientResponse;
using testsupport::LocalHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Records the pauses instead of sleeping through them.
struct PauseRecorder {
  std::vector<std::chrono::milliseconds> pauses;
  Sleeper Func() {
    return
        [this](std::chrono::milliseconds d, const runtime::CancelToken&) { pauses.push_back(d); };
  }
};

// Uses the vector's range constructor, which converts each element from seconds to milliseconds,
// so that wanted pauses compare directly with recorded ones.
std::vector<std::chrono::milliseconds> ms(std::initializer_list<std::chrono::seconds> s) {
  return {s.begin(), s.end()};
}

TEST(DoWithFibonacciRetry, RetriesEveryStatusButOkWithFibonacciPauses) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> replies;  // one per attempt
    int maxRetries;
    std::string wantErr;  // empty: success with the last reply's body
    std::vector<std::chrono::milliseconds> wantPauses;
  } cases[] = {
      {"ok on the third attempt", {{503, "busy"}, {503, "busy"}, {200, "ok"}}, 5, "", ms({1s, 1s})},
      {"201 counts as a failure", {{201, "created"}, {200, "ok"}}, 5, "", ms({1s})},
      {"redirect not followed", {{304, ""}, {200, "ok"}}, 5, "", ms({1s})},
      // Only the fifth failure's text survives.
      {"five failures",
       {{503, "first"}, {502, "second"}, {408, "third"}, {500, "fourth"}, {503, "busy"}},
       5,
       "request failed after 5 retries: HTTP status 503: busy",
       ms({1s, 1s, 2s, 3s})},
      {"no pause after the last attempt",
       {{503, "busy"}},
       1,
       "request failed after 1 retries: HTTP status 503: busy",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> next{0};
    LocalHttpServer server([&](const RecordedRequest&, Reply& reply) {
      size_t i = std::min(next++, c.replies.size() - 1);
      reply.Send(c.replies[i].first, c.replies[i].second);
    });
    http_client::BeastClient client;
    int made = 0;
    RequestMaker maker = [&]() -> Result<ClientRequest> {
      ++made;
      return ClientRequest{"POST", server.Url("/gradio_api/call/chat_response"), {}, "{}"};
    };
    std::string body;
    PauseRecorder rec;
    http_client::ClientHooks hooks;
    hooks.onBody = [&](std::string_view p) { body += p; };
    auto resp = DoWithFibonacciRetry(client, maker, c.maxRetries, hooks, rec.Func());

    EXPECT_EQ(rec.pauses, c.wantPauses);
    EXPECT_EQ(server.RequestCount(), c.wantErr.empty() ? c.replies.size() : c.maxRetries);
    EXPECT_EQ(static_cast<size_t>(made), server.RequestCount());  // a fresh request each time
    for (const auto& r : server.Requests()) EXPECT_EQ(r.body, "{}");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(body, "ok");  // failed attempts' bodies never reach the sink
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Message(), c.wantErr);
      EXPECT_EQ(resp.error().Cause(), nullptr);
      // The last failure's kind and status survive the flattening to text.
      EXPECT_EQ(resp.error().Kind(), ErrorKind::kHttpStatus);
      EXPECT_EQ(resp.error().HttpStatus(), 503);
      EXPECT_EQ(body, "");
    }
  }
}

// What a retry cannot change ends the loop at once; a 429 is waited for when
// its Retry-After is within the loop's pauses (1+1+2+3 s) and ends the loop
// as a refusal for now when it is longer.
TEST(DoWithFibonacciRetry, StopsWhereARetryCannotHelpAndHonoursRetryAfter) {
  struct Answer {
    int status;
    std::string retryAfter;
    std::string body;
  };
  struct Case {
    std::string name;
    std::vector<Answer> replies;  // one per attempt, the last repeated
    std::string wantErr;          // empty: success
    ErrorKind wantKind;
    int wantStatus;
    std::chrono::seconds wantRetryAfter;
    std::vector<std::chrono::milliseconds> wantPauses;
  };
  std::vector<Case> cases;
  for (int status : {400, 401, 403, 404, 405, 409, 410, 413, 422}) {
    cases.push_back({"final " + std::to_string(status),
                     {{status, "", "no"}},
                     "request failed without retry: HTTP status " + std::to_string(status) + ": no",
                     ErrorKind::kHttpStatus,
                     status,
                     0s,
                     {}});
  }
  for (int status : {408, 500, 502, 504}) {
    cases.push_back({"retried " + std::to_string(status),
                     {{status, "", "x"}, {200, "", "ok"}},
                     "",
                     ErrorKind::kOther,
                     0,
                     0s,
                     ms({1s})});
  }
  cases.push_back({"429 waits for a Retry-After within the pauses",
                   {{429, "5", ""}, {200, "", "ok"}},
                   "",
                   ErrorKind::kOther,
                   0,
                   0s,
                   ms({5s})});
  cases.push_back({"a shorter Retry-After leaves the pause as it is",
                   {{429, "0", ""}, {429, "0", ""}, {200, "", "ok"}},
                   "",
                   ErrorKind::kOther,
                   0,
                   0s,
                   ms({1s, 1s})});
  cases.push_back({"429 with a long Retry-After: refused at once",
                   {{429, "120", "Too Many Requests"}},
                   "request refused for now: HTTP status 429: Too Many Requests",
                   ErrorKind::kRateLimit,
                   0,
                   120s,
                   {}});
  cases.push_back({"429 without Retry-After: retried, then a refusal without a time",
                   {{429, "", "slow down"}},
                   "request failed after 5 retries: HTTP status 429: slow down",
                   ErrorKind::kRateLimit,
                   0,
                   0s,
                   ms({1s, 1s, 2s, 3s})});
  // Gradio's full queue: retried, and a failure after the last attempt.
  cases.push_back({"503 stays a failure",
                   {{503, "", R"({"detail":"Queue is full. Max size is 1 and size is 1."})"}},
                   "request failed after 5 retries: HTTP status 503: ",
                   ErrorKind::kHttpStatus,
                   503,
                   0s,
                   ms({1s, 1s, 2s, 3s})});
  cases.push_back({"429 whose text names a time, after the last attempt",
                   {{429, "", "ZeroGPU quota exceeded, retry in 0:01:30"}},
                   "request failed after 5 retries: HTTP status 429: ",
                   ErrorKind::kRateLimit,
                   0,
                   90s,
                   ms({1s, 1s, 2s, 3s})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> next{0};
    LocalHttpServer server([&](const RecordedRequest&, Reply& reply) {
      const auto& r = c.replies[std::min(next++, c.replies.size() - 1)];
      testsupport::Fields headers;
      if (!r.retryAfter.empty()) headers.emplace_back("Retry-After", r.retryAfter);
      reply.Send(r.status, r.body, headers);
    });
    http_client::BeastClient client;
    RequestMaker maker = [&]() -> Result<ClientRequest> {
      return ClientRequest{"GET", server.Url("/"), {}, ""};
    };
    PauseRecorder rec;
    auto resp = DoWithFibonacciRetry(client, maker, 5, {}, rec.Func());
    EXPECT_EQ(rec.pauses, c.wantPauses);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(resp.ok());
      continue;
    }
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message().substr(0, c.wantErr.size()), c.wantErr);
    EXPECT_EQ(resp.error().Kind(), c.wantKind);
    EXPECT_EQ(resp.error().HttpStatus(), c.wantStatus);
    EXPECT_EQ(resp.error().RetryAfter(), c.wantRetryAfter);
  }
}

TEST(DoWithFibonacciRetry, AFailingRequestMakerStopsAtOnce) {
  LocalHttpServer server([](const RecordedRequest&, Reply& reply) { reply.Send(503, "busy"); });
  http_client::BeastClient client;
  for (int failOn : {1, 3}) {
    SCOPED_TRACE(failOn);
    size_t before = server.RequestCount();
    int calls = 0;
    RequestMaker maker = [&]() -> Result<ClientRequest> {
      if (++calls == failOn) return Error::Wrap("parse \"::\"", Error("missing protocol scheme"));
      return ClientRequest{"GET", server.Url("/"), {}, ""};
    };
    PauseRecorder rec;
    auto resp = DoWithFibonacciRetry(client, maker, 5, {}, rec.Func());
    ASSERT_FALSE(resp.ok());
    // Unchanged: same text, cause still attached.
    EXPECT_EQ(resp.error().Message(), "parse \"::\": missing protocol scheme");
    ASSERT_NE(resp.error().Cause(), nullptr);
    EXPECT_EQ(calls, failOn);
    EXPECT_EQ(server.RequestCount() - before, static_cast<size_t>(failOn - 1));
    EXPECT_EQ(rec.pauses.size(), static_cast<size_t>(failOn - 1));
  }
}

TEST(DoWithFibonacciRetry, TransportErrorsAreRetriedAndReportedAsTheyAre) {
  struct Failing : http_client::HttpClient {
    int calls = 0;
    Result<ClientResponse> Do(const ClientRequest&, const http_client::ClientHooks&) override {
      ++calls;
      return Error::Wrap(
          "dial", Error("socks5 authentication failed with status 0x01", ErrorKind::kConnect));
    }
  } client;
  PauseRecorder rec;
  auto resp = DoWithFibonacciRetry(
      client,
      [] {
        return Result<ClientRequest>(ClientRequest{"GET", "http://x/", {}, ""});
      },
      3, {}, rec.Func());
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(),
            "request failed after 3 retries: dial: socks5 authentication failed with status 0x01");
  EXPECT_EQ(resp.error().Cause(), nullptr);
  EXPECT_EQ(resp.error().Kind(), ErrorKind::kConnect);
  EXPECT_EQ(client.calls, 3);
  EXPECT_EQ(rec.pauses, ms({1s, 1s}));
}

TEST(DoWithFibonacciRetry, ARequestThatCannotBeMadeIsNotRetried) {
  struct Refusing : http_client::HttpClient {
    int calls = 0;
    Result<ClientResponse> Do(const ClientRequest&, const http_client::ClientHooks&) override {
      ++calls;
      return Error("invalid header field value for \"User-Agent\"", ErrorKind::kInvalid);
    }
  } client;
  PauseRecorder rec;
  auto resp = DoWithFibonacciRetry(
      client,
      [] {
        return Result<ClientRequest>(ClientRequest{"GET", "http://x/", {}, ""});
      },
      5, {}, rec.Func());
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "invalid header field value for \"User-Agent\"");
  EXPECT_EQ(resp.error().Kind(), ErrorKind::kInvalid);
  EXPECT_EQ(client.calls, 1);
  EXPECT_TRUE(rec.pauses.empty());
}

// A client that is told to stop: before an attempt, in the middle of one
// (the client gives kCancelled) and in a pause, which is cut short.
TEST(DoWithFibonacciRetry, CancellationEndsTheLoopAtOnce) {
  struct Scripted : http_client::HttpClient {
    std::function<Result<ClientResponse>(const http_client::ClientHooks&)> reply;
    int calls = 0;
    Result<ClientResponse> Do(const ClientRequest&, const http_client::ClientHooks& h) override {
      ++calls;
      return reply(h);
    }
  };
  auto maker = [] { return Result<ClientRequest>(ClientRequest{"GET", "http://x/", {}, ""}); };

  {  // cancelled before the first attempt: no request at all
    runtime::CancelSource source;
    source.Cancel();
    Scripted client;
    client.reply = [](const http_client::ClientHooks&) { return ClientResponse{200, "", "", {}}; };
    http_client::ClientHooks hooks;
    hooks.cancel = source.Token();
    auto resp = DoWithFibonacciRetry(client, maker, 5, hooks);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Kind(), ErrorKind::kCancelled);
    EXPECT_EQ(client.calls, 0);
  }
  {  // the client reports cancellation: no further attempt, no pause
    Scripted client;
    client.reply = [](const http_client::ClientHooks&) -> Result<ClientResponse> {
      return Error("request cancelled", ErrorKind::kCancelled);
    };
    PauseRecorder rec;
    auto resp = DoWithFibonacciRetry(client, maker, 5, {}, rec.Func());
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Kind(), ErrorKind::kCancelled);
    EXPECT_EQ(client.calls, 1);
    EXPECT_TRUE(rec.pauses.empty());
  }
  {  // cancelled during the real pause after a 503: the pause ends early
    runtime::CancelSource source;
    Scripted client;
    client.reply = [](const http_client::ClientHooks&) {
      return ClientResponse{503, "busy", "", {}};
    };
    http_client::ClientHooks hooks;
    hooks.cancel = source.Token();
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      source.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto resp = DoWithFibonacciRetry(client, maker, 5, hooks);  // RealSleep: 1 s pauses
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Kind(), ErrorKind::kCancelled);
    EXPECT_EQ(client.calls, 1);
    EXPECT_LT(took, 900ms);  // shorter than the first pause it cut
  }
}

// Only the attempt that answers 200 reaches the caller's headers hook.
TEST(DoWithFibonacciRetry, OnlyTheOkAttemptReportsItsHeaders) {
  struct Scripted : http_client::HttpClient {
    int calls = 0;
    Result<ClientResponse> Do(const ClientRequest&, const http_client::ClientHooks& h) override {
      int status = ++calls < 3 ? 503 : 200;
      if (h.onHeaders) h.onHeaders(status);
      return ClientResponse{status, "", "", {}};
    }
  } client;
  std::vector<int> seen;
  http_client::ClientHooks hooks;
  hooks.onHeaders = [&](int status) { seen.push_back(status); };
  PauseRecorder rec;
  auto resp = DoWithFibonacciRetry(
      client,
      [] {
        return Result<ClientRequest>(ClientRequest{"GET", "http://x/", {}, ""});
      },
      5, hooks, rec.Func());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(seen, std::vector<int>{200});
}

TEST(FibonacciDelay, FollowsTheSequenceFromOne) {
  struct Case {
    // Attempts count from 1, and lower numbers are treated as 1. From the third on, each delay is
    // the sum of the two before it, as in 3 s + 5 s = 8 s for attempt 6. The delay for attempt 50
    // no longer fits in 32 bits.
    int attempt;
    std::chrono::seconds want;
  } cases[] = {
      {-3, 1s}, {0, 1s}, {1, 1s}, {2, 1s},   {3, 2s},
      {4, 3s},  {5, 5s}, {6, 8s}, {10, 55s}, {50, std::chrono::seconds(12586269025)},
  };
  for (const auto& c : cases) EXPECT_EQ(FibonacciDelay(c.attempt), c.want) << c.attempt;
  // Far past any real use the delay stops growing instead of overflowing, and
  // still converts to the milliseconds a Sleeper takes.
  auto huge = FibonacciDelay(100000);
  // Equal results for 200 and 100000 show that the limit is reached by attempt 200 at the latest.
  EXPECT_EQ(huge, FibonacciDelay(200));
  // The conversion multiplies the count by 1000, so a limit close to the largest count of seconds
  // would overflow here; the limit has to leave room for that factor.
  EXPECT_GT(std::chrono::duration_cast<std::chrono::milliseconds>(huge).count(), 0);
}

}  // namespace
}  // namespace tavrin::upstream
