// QwenService: the gateway's one handle on the hosted Space, with the defaults
// that stand in when a request brings nothing better and the one upstream
// HTTP client through which every upstream request goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "api/request_settings.hpp"
#include "base/error.hpp"
#include "http_client/client.hpp"
#include "runtime/cancel.hpp"
#include "tokenizer/usage.hpp"
#include "upstream/answer_sink.hpp"
#include "upstream/metrics.hpp"
#include "upstream/retry.hpp"
#include "upstream/space_pool.hpp"

namespace tavrin::upstream {

// The model id of a service made without one.
inline constexpr std::string_view kDefaultModelName = api::kQwenModelID;

// Set once by NewQwenService and only read afterwards, from many requests
// at once (tests may replace client and sleep before first use). The
// per-request credentials and pass-through values are not held here: the
// caller resolves them into api::RequestSettings.
class QwenService {
 public:
  std::string endpoint;  // the Space's base URL, no trailing "/"
  // The Spaces a chat goes to, with their health: endpoint first, then the
  // fallbacks. None: every chat goes to endpoint, nothing kept between chats.
  std::shared_ptr<SpacePool> spaces;
  std::string modelName;  // default model id; never empty
  bool enableThinking = false;
  std::shared_ptr<http_client::HttpClient> client;  // safe for many threads
  Sleeper sleep = RealSleep;                        // the retry loop's pauses
  // Counts the usage that sinks ask for; none: every count 0.
  std::shared_ptr<const tokenizer::UsageCounter> usage;
  // Counts the upstream requests and their retries; none: nothing counted.
  std::shared_ptr<UpstreamMetrics> metrics;

  // The four model entries, all with the same creation time (now).
  std::vector<api::ModelItem> ListModels() const;

  // Answers one chat request through the Space, reporting the answer to sink
  // (streamed as it grows when req.Stream, else whole at the end). Gives an
  // error, with no event reported, while the answer has not begun (the join,
  // the event id, opening the stream); from OnOpen on, the outcome arrives as
  // OnFinish or OnError and the result is Ok. With spaces, the chat goes to
  // the first of spaces->Order() and moves to the next when one fails before
  // the answer began or refuses for now (kRateLimit) before any text,
  // setting that one aside; an answer opens once however many Spaces were
  // asked, and ends with the last one's failure when none answered. No
  // Space's API matching gives "the Space's API no longer matches: %s". cancel stops the work
  // (requests, pauses, reading) within a second; a cancelled call gives an error of kind
  // kCancelled, or ends with OnError of that kind once open. req is taken:
  // what the call no longer needs of it is let go as soon as it is
  // translated (taken by reference, so that no copy of it waits in the
  // caller's frame while the answer streams).
  Status Chat(const api::RequestSettings& settings, api::ChatCompletionRequest&& req,
              AnswerSink& sink, const runtime::CancelToken& cancel = {}) const;
};

// Builds the service: endpoint without its trailing slashes, modelName or
// kDefaultModelName, and the pooled upstream client, whose every connection
// goes through the SOCKS5 proxy socksProxy when that is not empty. Never
// fails: a bad endpoint or proxy URL shows on the first request. maxIdle:
// the idle connections the client keeps at most (BeastClientOptions).
std::shared_ptr<QwenService> NewQwenService(std::string endpoint, std::string modelName,
                                            std::string socksProxy, bool enableThinking,
                                            size_t maxIdle = 1024);

}  // namespace tavrin::upstream
