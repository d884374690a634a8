#include "support/fake_space.hpp"

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "support/gradio_wire.hpp"

namespace tavrin::testsupport {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How often a quiet stream looks at its client, the release and reset cues
// and its heartbeat; also the longest a Reset waits for a stream to drop.
constexpr milliseconds kTick{20};

void sendJson(Reply& reply, int status, std::string_view body) {
  reply.Send(status, body, {{"Content-Type", "application/json"}});
}

// An error reply of the scripted status, with the script's Retry-After.
void sendStatus(Reply& reply, int status, const SpaceReply& r) {
  Fields headers = {{"Content-Type", "application/json"}};
  if (r.retryAfter) headers.emplace_back("Retry-After", *r.retryAfter);
  reply.Send(status, gradio::ErrorBody(status), headers);
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Undoes the percent-encoding of a path segment; a broken escape stays as it
// is (the gateway percent-encodes the event id).
std::string unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The request body as a JSON text: bytes that are not UTF-8 become U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string dumped = gradio::PyDumps(json::string(s));
  json::value v = json::parse(dumped);
  return std::string(v.get_string());
}

}  // namespace

class FakeSpace::State {
 public:
  explicit State(FakeSpaceOptions options) : options_(std::move(options)) {
    ServerOptions server;
    server.port = options_.port;
    server.wrap = options_.wrap;
    server.keepAliveTimeout = options_.keepAliveTimeout;
    server_ = std::make_unique<LocalHttpServer>(
        [this](const RecordedRequest& req, Reply& reply) { handle(req, reply); }, server);
  }
  ~State() {
    stopping_ = true;
    server_->Stop();
  }

  uint16_t Port() const { return server_->Port(); }

  void SetScript(SpaceScript script) {
    std::lock_guard lock(mu_);
    script_ = std::make_shared<const SpaceScript>(std::move(script));
    joinCounts_.assign(slots(), 0);
    streamCounts_.assign(slots(), 0);
    sequenceAt_ = 0;
  }

  std::string RequestsJson() const {
    json::array list;
    std::lock_guard lock(mu_);
    for (const auto& r : requests_) {
      json::object headers;
      json::array raw;
      for (const auto& [name, value] : r.headers) {
        std::string key = lowerAscii(name);
        if (auto* have = headers.if_contains(key)) {
          *have = std::string(have->get_string()) + ", " + value;
        } else {
          headers[key] = value;
        }
        raw.push_back(json::array{json::string(name), json::string(value)});
      }
      list.push_back(json::object{{"method", r.method},
                                  {"path", r.target},
                                  {"headers", std::move(headers)},
                                  {"rawHeaders", std::move(raw)},
                                  {"body", validUtf8(r.body)},
                                  {"connection", r.connection}});
    }
    return json::serialize(list);
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::vector<StreamRecord> Streams() const {
    std::lock_guard lock(mu_);
    std::vector<StreamRecord> out;
    for (const auto& s : streams_) out.push_back(*s);
    return out;
  }

  std::string StreamsJson() const {
    json::array list;
    for (const auto& s : Streams()) {
      list.push_back(json::object{{"eventId", s.eventId}, {"events", s.events}, {"end", s.end}});
    }
    return json::serialize(list);
  }

  size_t OpenStreams() const { return open_.load(); }
  size_t ApiInfoRequests() const { return apiInfoRequests_.load(); }
  size_t Held() const { return held_.load(); }

  void Release() { ++releases_; }

  void Reset() {
    {
      std::lock_guard lock(mu_);
      script_ = std::make_shared<const SpaceScript>();
      joinCounts_.assign(1, 0);
      streamCounts_.assign(1, 0);
      sequenceAt_ = 0;
      requests_.clear();
      streams_.clear();
      events_.clear();
    }
    ++resets_;
  }

 private:
  // A pending event: the join succeeded, its stream has not been asked for.
  // It keeps the script it was made under, whatever the test sets next.
  struct Event {
    std::shared_ptr<const SpaceScript> script;
    const SpaceReply* reply;
    size_t slot;
    json::value inputs;
  };

  // Slots number the script's replies for their attempt counters: 0 is the
  // top-level reply, then byMessage's, then sequence's.
  size_t slots() const { return 1 + script_->byMessage.size() + script_->sequence.size(); }

  // The reply for a chat whose new user message is text, and its slot.
  std::pair<const SpaceReply*, size_t> choose(std::string_view text) const {
    const SpaceScript& s = *script_;
    for (size_t i = 0; i < s.byMessage.size(); ++i) {
      if (s.byMessage[i].first == text) return {&s.byMessage[i].second, 1 + i};
    }
    if (!s.sequence.empty()) {
      size_t at = std::min(sequenceAt_, s.sequence.size() - 1);
      return {&s.sequence[at], 1 + s.byMessage.size() + at};
    }
    return {&s.reply, 0};
  }

  void handle(const RecordedRequest& req, Reply& reply) {
    std::string_view target = req.target;
    std::string_view path = target.substr(0, target.find('?'));
    if (control(req.method, path, req.body, reply)) return;
    if (req.method == "GET" && endsWith(path, "/gradio_api/info")) {
      ++apiInfoRequests_;
      std::shared_ptr<const SpaceScript> script;
      {
        std::lock_guard lock(mu_);
        script = script_;
      }
      return sendJson(reply, 200, script->apiInfo.value_or(gradio::ApiInfo(script->apiInputs)));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    const std::string call(gradio::kCallPath);
    if (req.method == "POST" && (endsWith(path, call) || endsWith(path, call + "/"))) {
      return join(req, reply);
    }
    size_t slash = path.rfind('/');
    if (req.method == "GET" && slash != std::string_view::npos && slash + 1 < path.size() &&
        endsWith(path.substr(0, slash), call)) {
      return stream(unescape(path.substr(slash + 1)), reply);
    }
    sendJson(reply, 404, R"({"detail":"Not Found"})");
  }

  bool control(const std::string& method, std::string_view path, const std::string& body,
               Reply& reply) {
    if (path == "/__script" && method == "POST") {
      Result<SpaceScript> script = ReadSpaceScript(body);
      if (!script.ok()) {
        sendJson(reply, 400, json::serialize(json::object{{"detail", script.error().Message()}}));
      } else {
        SetScript(std::move(*script));
        sendJson(reply, 200, R"({"ok":true})");
      }
      return true;
    }
    if (path == "/__requests" && method == "GET") {
      sendJson(reply, 200, RequestsJson());
      return true;
    }
    if (path == "/__streams" && method == "GET") {
      sendJson(reply, 200, StreamsJson());
      return true;
    }
    if (path == "/__release" && method == "POST") {
      Release();
      sendJson(reply, 200, R"({"ok":true})");
      return true;
    }
    if (path == "/__reset" && method == "POST") {
      Reset();
      sendJson(reply, 200, R"({"ok":true})");
      return true;
    }
    return false;
  }

  enum class Wait { kDone, kReleased, kGone, kReset };

  // Keeps quiet for d (forever when d is negative: until released), with
  // Gradio's heartbeat whenever one is due (heartbeat > 0).
  Wait quiet(Reply& reply, milliseconds d, uint64_t resetAt, milliseconds heartbeat,
             Clock::time_point* lastWrite) {
    const uint64_t releaseAt = releases_.load();
    const bool forever = d.count() < 0;
    const auto until = Clock::now() + d;
    if (forever) ++held_;
    struct Unhold {
      std::atomic<size_t>* held;
      ~Unhold() {
        if (held != nullptr) --*held;
      }
    } unhold{forever ? &held_ : nullptr};
    for (;;) {
      if (stopping_) return Wait::kGone;
      if (resets_.load() != resetAt) return Wait::kReset;
      if (forever && releases_.load() != releaseAt) return Wait::kReleased;
      auto now = Clock::now();
      if (!forever && now >= until) return Wait::kDone;
      if (lastWrite != nullptr && heartbeat.count() > 0 && now - *lastWrite >= heartbeat) {
        if (!reply.Write(gradio::Event("heartbeat", "null"))) return Wait::kGone;
        *lastWrite = now = Clock::now();
      }
      auto slice = kTick;
      if (!forever) slice = std::min(slice, std::chrono::duration_cast<milliseconds>(until - now));
      if (lastWrite != nullptr && heartbeat.count() > 0) {
        slice = std::min(slice, std::chrono::duration_cast<milliseconds>(*lastWrite + heartbeat -
                                                                         now + milliseconds(1)));
      }
      if (!reply.Idle(std::max(slice, milliseconds(0)))) return Wait::kGone;
    }
  }

  // Applies the attempt's fault; true when the request goes on to its 200.
  bool attempt(const Attempt& a, const SpaceReply& r, Reply& reply, uint64_t resetAt,
               std::string_view body200) {
    switch (a.kind) {
      case Attempt::Kind::kStatus:
        if (a.status == 200) return true;
        sendStatus(reply, a.status, r);
        return false;
      case Attempt::Kind::kStall:
        if (quiet(reply, milliseconds(-1), resetAt, milliseconds(0), nullptr) == Wait::kReleased) {
          return true;
        }
        reply.Cut();
        return false;
      case Attempt::Kind::kCut:
        reply.Cut();
        return false;
      case Attempt::Kind::kCutBody:
        reply.BeginFixed(200, body200.size(), {{"Content-Type", "application/json"}});
        reply.Write(body200.substr(0, body200.size() / 2));
        reply.Cut();
        return false;
    }
    return false;
  }

  void join(const RecordedRequest& req, Reply& reply) {
    boost::system::error_code ec;
    json::value body = json::parse(req.body, ec);
    // FastAPI's request validation: an unreadable body or one without "data" is 422.
    if (ec) {
      return sendJson(reply, 422,
                      R"({"detail":[{"type":"json_invalid","loc":["body",0],)"
                      R"("msg":"JSON decode error"}]})");
    }
    if (!body.is_object() || !body.get_object().contains("data")) {
      json::object detail{{"type", "missing"},
                          {"loc", json::array{"body", "data"}},
                          {"msg", "Field required"},
                          {"input", body}};
      return sendJson(reply, 422, json::serialize(json::object{{"detail", json::array{detail}}}));
    }
    json::value inputs = body.get_object().at("data");
    std::string text;
    if (inputs.is_array() && !inputs.get_array().empty()) {
      const json::value& message = inputs.get_array()[0];
      if (message.is_string()) {
        text = message.get_string();
      } else if (message.is_object() && message.get_object().contains("text") &&
                 message.get_object().at("text").is_string()) {
        text = message.get_object().at("text").get_string();
      }
    }

    std::shared_ptr<const SpaceScript> script;
    const SpaceReply* chosen = nullptr;
    size_t slot = 0;
    Attempt a;
    uint64_t resetAt = resets_.load();
    {
      std::lock_guard lock(mu_);
      script = script_;
      std::tie(chosen, slot) = choose(text);
      size_t n = joinCounts_.at(slot)++;
      a = n < chosen->joins.size() ? chosen->joins[n] : chosen->laterJoins;
    }
    if (chosen->joinDelay.count() > 0 &&
        quiet(reply, chosen->joinDelay, resetAt, milliseconds(0), nullptr) != Wait::kDone) {
      return reply.Cut();
    }
    std::string id = chosen->eventId.value_or(gradio::NewEventId());
    std::string answer = chosen->joinBody.value_or(gradio::Compact(json::object{{"event_id", id}}));
    if (!attempt(a, *chosen, reply, resetAt, answer)) return;
    {
      std::lock_guard lock(mu_);
      if (resets_.load() != resetAt) return reply.Cut();
      if (script == script_ && slot > script->byMessage.size()) ++sequenceAt_;
      events_[id] = Event{std::move(script), chosen, slot, std::move(inputs)};
    }
    sendJson(reply, 200, answer);
  }

  void stream(const std::string& id, Reply& reply) {
    uint64_t resetAt = resets_.load();
    Attempt a;
    std::optional<Event> event;
    std::shared_ptr<const SpaceScript> script;
    const SpaceReply* reply0 = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = events_.find(id);
      size_t slot = it == events_.end() ? 0 : it->second.slot;
      script = it == events_.end() ? script_ : it->second.script;
      const SpaceReply& r = it == events_.end() ? script_->reply : *it->second.reply;
      reply0 = &r;
      size_t n = streamCounts_.at(slot)++;
      a = n < r.streams.size() ? r.streams[n] : r.laterStreams;
      if (it != events_.end()) {
        // An event is streamed once; one whose stream request failed stays
        // for the retry (a stalled one is taken once released).
        if (a.kind == Attempt::Kind::kStatus && a.status == 200) {
          event = std::move(it->second);
          events_.erase(it);
        }
      }
    }
    if (event && event->reply->streamDelay.count() > 0 &&
        quiet(reply, event->reply->streamDelay, resetAt, milliseconds(0), nullptr) != Wait::kDone) {
      return reply.Cut();
    }
    if (a.kind == Attempt::Kind::kStatus && a.status != 200) {
      sendStatus(reply, a.status, *reply0);
      return;
    }
    if (a.kind == Attempt::Kind::kCutBody) {
      reply.BeginChunked(200, {{"Content-Type", std::string(gradio::kEventStreamType)}});
      reply.Cut();
      return;
    }
    if (!attempt(a, *reply0, reply, resetAt, "")) return;
    if (a.kind == Attempt::Kind::kStall) {
      std::lock_guard lock(mu_);
      if (auto it = events_.find(id); it != events_.end()) {
        event = std::move(it->second);
        events_.erase(it);
      }
    }

    // Starlette's StreamingResponse for the event stream; the body is chunked
    // and its head goes out at once.
    reply.BeginChunked(200, {{"Content-Type", std::string(gradio::kEventStreamType)}});
    // An event id the queue does not know is answered 200 with an error event.
    if (!event) {
      reply.Write(gradio::Event("error", "\"404: Not Found\""));
      return;
    }
    auto record = std::make_shared<StreamRecord>();
    record->eventId = id;
    record->end = "open";
    {
      std::lock_guard lock(mu_);
      streams_.push_back(record);
    }
    ++open_;
    std::string end = run(*event, reply, resetAt, *record);
    {
      std::lock_guard lock(mu_);
      record->end = end;
      record->endedAt = Clock::now();
    }
    --open_;
  }

  // Plays the event's steps; gives how the stream ended.
  std::string run(const Event& event, Reply& reply, uint64_t resetAt, StreamRecord& record) {
    const SpaceReply& r = *event.reply;
    const milliseconds heartbeat = r.heartbeat.value_or(options_.heartbeat);
    Clock::time_point lastWrite = Clock::now();
    auto waitEnd = [&](Wait w) -> std::string {
      if (w == Wait::kReset) {
        reply.Cut();
        return "reset";
      }
      reply.Cut();
      return "client gone";
    };
    auto send = [&](std::string_view bytes) {
      if (resets_.load() != resetAt) return false;
      lastWrite = Clock::now();
      return reply.Write(bytes);
    };

    if (r.raw) {
      if (r.rawDelay.count() > 0) {
        Wait w = quiet(reply, r.rawDelay, resetAt, heartbeat, &lastWrite);
        if (w != Wait::kDone) return waitEnd(w);
      }
      if (!send(*r.raw)) return resets_.load() != resetAt ? waitEnd(Wait::kReset) : "client gone";
      return "complete";
    }

    // Element 0 is the chat: the history the client sent (slot 1), the new
    // user message (slot 0) and the assistant message growing step by step.
    json::array chat;
    std::string userText;
    if (event.inputs.is_array()) {
      const json::array& in = event.inputs.get_array();
      if (!in.empty()) {
        const json::value& m = in[0];
        if (m.is_string()) {
          userText = m.get_string();
        } else if (m.is_object() && m.get_object().contains("text") &&
                   m.get_object().at("text").is_string()) {
          userText = m.get_object().at("text").get_string();
        }
      }
      if (in.size() > 1 && in[1].is_array()) {
        for (const auto& h : in[1].get_array()) {
          const json::object* o = h.if_object();
          const json::value* role = o ? o->if_contains("role") : nullptr;
          const json::value* content = o ? o->if_contains("content") : nullptr;
          chat.push_back(gradio::ChatMessage(role ? *role : nullptr, content ? *content : nullptr));
        }
      }
    }
    chat.push_back(gradio::ChatMessage("user", json::string(userText)));
    std::string text;
    auto outputs = [&] {
      json::value content = json::string(text);
      if (r.contentAsParts) content = json::array{json::object{{"type", "text"}, {"text", text}}};
      json::array withReply = chat;
      withReply.push_back(gradio::ChatMessage("assistant", std::move(content)));
      return gradio::Outputs(withReply, r.extraOutputs);
    };
    auto gone = [&] { return resets_.load() != resetAt ? waitEnd(Wait::kReset) : "client gone"; };

    // Every generating event carries the whole output so far, never a diff.
    for (const StreamStep& step : r.steps) {
      switch (step.kind) {
        case StreamStep::Kind::kAppend:
        case StreamStep::Kind::kSet:
        case StreamStep::Kind::kEcho:
          if (step.kind == StreamStep::Kind::kSet) text.clear();
          text += step.kind == StreamStep::Kind::kEcho ? userText : step.text;
          if (!send(gradio::Event("generating", outputs()))) return gone();
          {
            std::lock_guard lock(mu_);
            ++record.events;
          }
          break;
        case StreamStep::Kind::kHeartbeat:
          if (!send(gradio::Event("heartbeat", "null"))) return gone();
          break;
        case StreamStep::Kind::kRaw:
          if (!send(step.text)) return gone();
          break;
        case StreamStep::Kind::kPause:
        case StreamStep::Kind::kHold: {
          milliseconds d = step.kind == StreamStep::Kind::kHold ? milliseconds(-1) : step.ms;
          Wait w = quiet(reply, d, resetAt, heartbeat, &lastWrite);
          if (w == Wait::kGone || w == Wait::kReset) return waitEnd(w);
          break;
        }
        case StreamStep::Kind::kError:
          if (!send(gradio::Event("error", step.text))) return gone();
          reply.End();
          return "error";
        case StreamStep::Kind::kCut:
          reply.Cut();
          return "cut";
        case StreamStep::Kind::kEnd:
          reply.End();
          return "end";
      }
    }
    // complete repeats the last output, then the response simply ends.
    std::string complete = gradio::Event("complete", outputs());
    if (r.noFinalNewline) complete.resize(complete.size() - 2);
    if (!send(complete)) return gone();
    reply.End();
    return "complete";
  }

  FakeSpaceOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<const SpaceScript> script_ = std::make_shared<const SpaceScript>();
  std::vector<size_t> joinCounts_ = {0};
  std::vector<size_t> streamCounts_ = {0};
  size_t sequenceAt_ = 0;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<StreamRecord>> streams_;
  std::map<std::string, Event> events_;
  std::atomic<uint64_t> resets_{0};
  std::atomic<uint64_t> releases_{0};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> apiInfoRequests_{0};
  std::atomic<size_t> held_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<LocalHttpServer> server_;  // last: stopped before the rest goes
};

Result<FakeSpace> FakeSpace::Start(FakeSpaceOptions options) {
  try {
    return FakeSpace(std::make_unique<State>(std::move(options)));
  } catch (const std::exception& e) {
    return Error(std::string("fake space: ") + e.what());
  }
}

FakeSpace::FakeSpace(std::unique_ptr<State> state) : state_(std::move(state)) {}
FakeSpace::FakeSpace(FakeSpace&&) noexcept = default;
FakeSpace& FakeSpace::operator=(FakeSpace&&) noexcept = default;
FakeSpace::~FakeSpace() = default;

uint16_t FakeSpace::Port() const { return state_->Port(); }

std::string FakeSpace::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

Status FakeSpace::Script(std::string_view json) {
  Result<SpaceScript> script = ReadSpaceScript(json);
  if (!script.ok()) return std::move(script).error();
  state_->SetScript(std::move(*script));
  return Status::Ok();
}

void FakeSpace::Script(SpaceScript script) { state_->SetScript(std::move(script)); }

Result<std::string> FakeSpace::Requests() const { return state_->RequestsJson(); }

std::vector<RecordedRequest> FakeSpace::RecordedRequests() const { return state_->Requests(); }

std::vector<StreamRecord> FakeSpace::Streams() const { return state_->Streams(); }

size_t FakeSpace::OpenStreams() const { return state_->OpenStreams(); }
size_t FakeSpace::ApiInfoRequests() const { return state_->ApiInfoRequests(); }

bool FakeSpace::WaitForStreamsToEnd(std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  while (state_->OpenStreams() > 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

size_t FakeSpace::Held() const { return state_->Held(); }

bool FakeSpace::WaitForHeld(size_t n, std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  while (state_->Held() < n) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

void FakeSpace::Release() { state_->Release(); }

Status FakeSpace::Reset() {
  state_->Reset();
  return Status::Ok();
}

}  // namespace tavrin::testsupport
