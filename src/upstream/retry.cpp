#include "upstream/retry.hpp"

#include <limits>
#include <string>
#include <thread>

namespace tavrin::upstream {

void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::chrono::seconds FibonacciDelay(int attempt) {
  using Rep = std::chrono::seconds::rep;
  // Delays stay small enough to convert to milliseconds (what a Sleeper
  // takes) without overflow; the sequence reaches this only past attempt 70.
  constexpr Rep kMax = std::numeric_limits<Rep>::max() / 1000;
  Rep a = 1, b = 1;
  for (int i = 1; i < attempt; ++i) {
    if (b > kMax - a) return std::chrono::seconds(b);
    Rep next = a + b;
    a = b;
    b = next;
  }
  return std::chrono::seconds(a);
}

Result<platform::ClientResponse> DoWithFibonacciRetry(platform::HttpClient& client,
                                                      const RequestMaker& makeReq, int maxRetries,
                                                      const platform::BodySink& onBody,
                                                      const Sleeper& sleep) {
  // Only with maxRetries < 1, when no attempt is made, does this text remain.
  std::string lastErr = "no attempt was made";
  for (int attempt = 1; attempt <= maxRetries; ++attempt) {
    Result<platform::ClientRequest> req = makeReq();
    if (!req) return std::move(req).error();

    Result<platform::ClientResponse> resp = client.Do(*req, onBody);
    if (resp && resp->status == 200) return resp;
    if (resp) {
      lastErr = "HTTP status " + std::to_string(resp->status) + ": " + resp->body;
    } else {
      lastErr = resp.error().Message();
    }
    if (attempt < maxRetries) {
      std::chrono::milliseconds pause = FibonacciDelay(attempt);
      sleep ? sleep(pause) : RealSleep(pause);
    }
  }
  return Error("request failed after " + std::to_string(maxRetries) + " retries: " + lastErr);
}

}  // namespace tavrin::upstream
