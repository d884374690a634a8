// Checking that a Space still takes what tavrin sends: its Gradio API
// description (GET {endpoint}/gradio_api/info) must list the /chat_response
// endpoint with as many parameters as the input list has slots. Read at
// start and every few minutes, on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/request_settings.hpp"
#include "http_client/client.hpp"
#include "runtime/cancel.hpp"
#include "upstream/space_pool.hpp"

namespace tavrin::upstream {

// The slots of the input list TranslateRequest writes.
inline constexpr size_t kSpaceInputs = 13;

struct ApiCheck {
  SpaceApi api = SpaceApi::kUnchecked;  // kUnchecked: the description could not be read
  std::string reason;                   // why it does not match, or could not be read
};

// What a description says: kMatches, kNoLongerMatches (no /chat_response in
// named_endpoints, or another count of parameters), or kUnchecked when the
// body is no description at all.
ApiCheck ReadApiDescription(std::string_view body);

// Reads Space endpoint's description once, with the user agent and token of
// settings; kUnchecked when it cannot be reached or read.
ApiCheck CheckSpaceApi(http_client::HttpClient& client, std::string_view endpoint,
                       const api::RequestSettings& settings, const runtime::CancelToken& cancel);

// Checks every Space of a pool at once and then every interval, on a thread
// of its own (its requests and pauses never hold an event loop), and tells
// the pool what it found. A change is logged once: a Space that no longer
// matches, one that matches again, one that cannot be read (tried again
// after kUnreadableRetry, or the interval when that is shorter). Stop (or
// the destructor) cuts a request or a pause short and joins the thread.
class SpaceApiChecker {
 public:
  // A Space that cannot be read (asleep, starting, unreachable) is asked
  // again this soon, so that a gateway started before its Space learns of a
  // changed API within a minute of it waking.
  static constexpr std::chrono::seconds kUnreadableRetry{30};

  SpaceApiChecker(std::shared_ptr<http_client::HttpClient> client, std::shared_ptr<SpacePool> pool,
                  api::RequestSettings settings, std::chrono::seconds interval,
                  std::function<void(const std::string&)> log);
  SpaceApiChecker(const SpaceApiChecker&) = delete;
  SpaceApiChecker& operator=(const SpaceApiChecker&) = delete;
  ~SpaceApiChecker() { Stop(); }

  void Start();
  void Stop();

 private:
  void run();

  std::shared_ptr<http_client::HttpClient> client_;
  std::shared_ptr<SpacePool> pool_;
  api::RequestSettings settings_;
  std::chrono::seconds interval_;
  std::function<void(const std::string&)> log_;
  runtime::CancelSource stop_;
  std::thread thread_;
};

}  // namespace tavrin::upstream
