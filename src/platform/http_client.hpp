// The upstream HTTP client interface. The curl implementation lives in
// curl_client.hpp; tests may stand in for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tavrin::platform {

struct ClientRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length (never chunked) when the method is not GET
};

struct ClientResponse {
  int status = 0;
  // A reply whose status is not 200: its body, collected whole (capped).
  std::string body;
  // A 200 reply whose body ended early (time limit, reset): what ended it.
  // The bytes before it have already reached the sink.
  std::optional<Error> bodyError;
};

// Receives the body of a reply with status 200, piece by piece as it arrives.
using BodySink = std::function<void(std::string_view)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends req and runs the exchange to its end. A 200 body goes to onBody as it
  // arrives; any other body is collected into the response. Gives an error only
  // when no reply status was received (connect, TLS or send failure, time-out
  // before the headers). Safe to call from many threads at once.
  virtual Result<ClientResponse> Do(const ClientRequest& req, const BodySink& onBody) = 0;
};

}  // namespace tavrin::platform
