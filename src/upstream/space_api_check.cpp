#include "upstream/space_api_check.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/json.hpp"

namespace tavrin::upstream {
namespace {

// A Space with many endpoints describes each with its parameters and
// examples; a few MiB is far beyond any, and the cap keeps a broken Space
// from filling memory.
constexpr size_t kMaxDescription = size_t{4} << 20;

std::string inputsText(size_t n) { return std::to_string(n) + (n == 1 ? " input" : " inputs"); }

}  // namespace

ApiCheck ReadApiDescription(std::string_view body) {
  auto v = api::ReadWhole(body);
  const boost::json::object* root = v ? v->if_object() : nullptr;
  const boost::json::value* named =
      root != nullptr ? root->if_contains("named_endpoints") : nullptr;
  if (named == nullptr || !named->is_object()) {
    return {SpaceApi::kUnchecked, "the API description is unreadable"};
  }
  const boost::json::value* chat = named->get_object().if_contains("/chat_response");
  if (chat == nullptr) {
    return {SpaceApi::kNoLongerMatches, "the Space has no /chat_response endpoint"};
  }
  const boost::json::value* params =
      chat->is_object() ? chat->get_object().if_contains("parameters") : nullptr;
  if (params == nullptr || !params->is_array()) {
    return {SpaceApi::kNoLongerMatches, "the Space's /chat_response endpoint lists no parameters"};
  }
  size_t n = params->get_array().size();
  if (n != kSpaceInputs) {
    return {SpaceApi::kNoLongerMatches, "the Space's /chat_response endpoint takes " +
                                            inputsText(n) + ", tavrin sends " +
                                            std::to_string(kSpaceInputs)};
  }
  return {SpaceApi::kMatches, {}};
}

ApiCheck CheckSpaceApi(http_client::HttpClient& client, std::string_view endpoint,
                       const api::RequestSettings& settings, const runtime::CancelToken& cancel) {
  http_client::ClientRequest req;
  req.method = "GET";
  req.url = std::string(endpoint) + "/gradio_api/info";
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", settings.userAgent);
  if (!settings.hfToken.empty())
    req.headers.emplace_back("Authorization", "Bearer " + settings.hfToken);
  std::string body;
  bool tooLong = false;
  http_client::ClientHooks hooks;
  hooks.cancel = cancel;
  hooks.onBody = [&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxDescription) {
      tooLong = true;
      return;
    }
    body.append(piece);
  };
  auto resp = client.Do(req, hooks);
  if (!resp) return {SpaceApi::kUnchecked, resp.error().Message()};
  if (resp->status != 200) {
    return {SpaceApi::kUnchecked, "HTTP status " + std::to_string(resp->status)};
  }
  if (resp->bodyError) return {SpaceApi::kUnchecked, resp->bodyError->Message()};
  if (tooLong) return {SpaceApi::kUnchecked, "the API description is too long"};
  return ReadApiDescription(body);
}

SpaceApiChecker::SpaceApiChecker(std::shared_ptr<http_client::HttpClient> client,
                                 std::shared_ptr<SpacePool> pool, api::RequestSettings settings,
                                 std::chrono::seconds interval,
                                 std::function<void(const std::string&)> log)
    : client_(std::move(client)),
      pool_(std::move(pool)),
      settings_(std::move(settings)),
      interval_(interval),
      log_(std::move(log)) {}

void SpaceApiChecker::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void SpaceApiChecker::Stop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void SpaceApiChecker::run() {
  const runtime::CancelToken cancel = stop_.Token();
  // What was last logged of each Space (empty: nothing, or that it matches),
  // so that each state is logged once.
  std::vector<std::string> logged(pool_->Size());
  for (;;) {
    bool unreadable = false;
    for (size_t i = 0; i < pool_->Size(); ++i) {
      const std::string& endpoint = pool_->Endpoint(i);
      ApiCheck c = CheckSpaceApi(*client_, endpoint, settings_, cancel);
      if (cancel.Cancelled()) return;
      pool_->ApiChecked(i, c.api, c.reason);
      const std::string space = SpaceLabel(endpoint);
      std::string line;
      switch (c.api) {
        case SpaceApi::kMatches:
          // Quiet unless something else was logged of it before.
          if (!logged[i].empty()) log_("Space API check: " + space + " matches");
          logged[i].clear();
          continue;
        case SpaceApi::kNoLongerMatches:
          line = "Space API check: " + space + " no longer matches: " + c.reason +
                 "; chats leave it out (502 when no Space is left) until it matches again";
          break;
        case SpaceApi::kUnchecked:
          unreadable = true;
          line = "Space API check: cannot read " + space + "/gradio_api/info (" + c.reason +
                 "); trying again";
          break;
      }
      if (line != logged[i]) log_(line);
      logged[i] = std::move(line);
    }
    std::chrono::seconds wait = unreadable ? std::min(interval_, kUnreadableRetry) : interval_;
    if (!cancel.WaitFor(wait)) return;
  }
}

}  // namespace tavrin::upstream
