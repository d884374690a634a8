// The fake Gradio Space of the tests: an HTTP server on 127.0.0.1 that serves
// the two call endpoints of the Space's chat_response function byte for byte
// as Gradio 4.x/5.x does, with replies and failures chosen by the test. The
// C++ tests run it inside the test process; the end-to-end tests, the
// scale-out test and people trying tavrin by hand run the fake_space
// executable, which is the same server behind a command line.
//
//   auto space = FakeSpace::Start();
//   ASSERT_TRUE(space.ok()) << space.error().Message();
//   ASSERT_TRUE(space->Script(R"({"pieces": ["He", "llo"], "joinStatuses": [503]})").ok());
//   ... point the gateway at space->BaseUrl() and run a chat ...
//   auto requests = space->RecordedRequests();  // what the Space received
//
// Gradio endpoints (any path prefix, so "/x/gradio_api/..." works too):
//   POST {prefix}/gradio_api/call/chat_response   body {"data": [13 inputs]}
//   GET  {prefix}/gradio_api/call/chat_response/{event_id}
//   GET  {prefix}/gradio_api/info    the API description: named_endpoints
//                                    with /chat_response and its 13
//                                    parameters (not recorded; counted by
//                                    ApiInfoRequests)
//
// Control endpoints (not recorded), each also a method of FakeSpace:
//   POST /__script    body: a script (below); replaces the current one and
//                     restarts its join and stream counters.
//   GET  /__requests  the recorded requests, oldest first, as a JSON list of
//                     {"method", "path", "headers": {lower-case name: value},
//                      "rawHeaders": [[name as sent, value], ...], "body",
//                      "connection": which connection carried it, from 1}.
//   GET  /__streams   the event streams served, oldest first, as a JSON list
//                     of {"eventId", "events": generating events sent,
//                     "end": "open", "complete", "error", "end" (ended
//                     without the complete event), "cut", "client gone" or
//                     "reset"}.
//   POST /__release   lets every held stream (and stalled join or stream
//                     request) go on.
//   POST /__reset     forgets the script, the requests, the streams and the
//                     pending events, and drops every open stream.
//
// Script (JSON; every member optional):
//   pieces          list of strings: the assistant text, one generating event
//                   per piece, each appended to the text so far. Without
//                   pieces, steps or a reply below, the reply echoes the new
//                   user message: ["Echo: ", <message text>].
//   text            the assistant text, cut into pieces of pieceBytes bytes
//                   (never inside a character; default: one piece).
//   reasoning, content, toolCalls, json, reasoningForm
//                   the reply built the way the Space writes it, streamed as
//                   it does: reasoning first, then the content, then each
//                   tool call ({"name", "arguments"}) as a <tool_call> block,
//                   then json (any value) as compact JSON text. reasoningForm
//                   "tags" (default) wraps the reasoning in <think> tags;
//                   "quoted" writes the quoted "Thinking Process" block, then
//                   the pending divider ("*Generating response...*"), which
//                   the next snapshot replaces by the answer divider and the
//                   answer. pieceBytes cuts every part into pieces.
//   jsonFence       true: json goes out inside a ```json code fence.
//   steps           the event stream step by step, in place of the members
//                   above: {"text": s} appends s and sends a generating event;
//                   {"set": s} replaces the whole text by s (the Space
//                   rewrote it) and sends one; "echo" appends the user's
//                   message; "heartbeat"; {"pauseMs": n}; "hold" (quiet until
//                   /__release, /__reset or the client leaves; heartbeats
//                   flow); {"raw": s} writes s into the stream as it is;
//                   {"error": data} sends an error event (data null or a
//                   text) and ends; "cut" drops the connection; "end" ends
//                   the stream without the complete event. After the last
//                   step comes the complete event.
//   delayMs         pause before every piece (heartbeats flow meanwhile).
//   contentAs       "string" (default) or "parts": the assistant content as
//                   a string or as [{"type": "text", "text": ...}].
//   extraOutputs    the output list elements after the message list; default
//                   ["", null] (the cleared text box and the state).
//   joinStatuses    what the first join requests get, e.g. [503, 503]: a
//                   status (503 carries Gradio's queue-full body), "stall"
//                   (no answer until /__release or the client leaves),
//                   "cut" (the connection drops before any answer) or
//                   "cutBody" (a 200 whose body stops half-way). Later joins
//                   get joinStatus.
//   joinStatus      what every join after those gets (default 200), e.g.
//                   "cut" for a Space that resets every join, however often
//                   the client retries.
//   joinDelayMs     pause before a join's answer begins.
//   joinBody        the raw body of a 200 join reply, in place of
//                   {"event_id":"..."} (an unreadable reply; the event is
//                   still created under its id).
//   eventId         the event id to hand out, in place of a random one.
//   streamStatuses, streamStatus
//                   the same for the stream requests.
//   streamDelayMs   pause before a stream's answer (its 200) begins.
//   errorAfter      after this many pieces send an error event and end.
//   errorData       the error event's data: null (default) or a text.
//   cutAfter        after this many pieces drop the connection (the chunked
//                   body is left unfinished).
//   stallAfter      after this many pieces hold (see "hold").
//   endAfter        after this many pieces end without the complete event.
//   heartbeatMs     quiet time before a heartbeat event; 0 turns them off.
//                   Default: the Space's (--heartbeat-ms, else Gradio's 15 s).
//   noFinalNewline  end with the complete event's data line lacking its line
//                   feed (and the blank line after it).
//   raw             the whole stream body as given, in place of the events.
//   sequence        a list of scripts: each chat (each join answered 200)
//                   takes the next one, and the last one repeats; a chat
//                   whose joins fail stays on its script. For agents' turns.
//   byMessage       {"<user message>": script}: the script for a chat whose
//                   new user message is exactly that text, before sequence
//                   and the top-level members.
//   retryAfter      the Retry-After header of every reply that is not 200
//                   (a text, or a number of seconds).
//   apiInputs       top level only: the count of parameters the API
//                   description gives /chat_response (default 13): a Space
//                   whose app changed.
//   apiInfo         top level only: the whole API description's body, as
//                   given (a JSON value, or a text).
#pragma once

#include <boost/json/array.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "support/local_http_server.hpp"

namespace tavrin::testsupport {

// One step of a scripted event stream.
struct StreamStep {
  enum class Kind {
    kAppend,     // the assistant text grows by text; a generating event follows
    kSet,        // the assistant text becomes text; a generating event follows
    kEcho,       // the assistant text grows by the user's message; a generating event
    kHeartbeat,  // Gradio's heartbeat event
    kRaw,        // text goes into the stream as it is (any bytes)
    kPause,      // ms of quiet; heartbeats flow when due
    kHold,       // quiet until Release, Reset, Stop or the client leaves
    kError,      // an error event whose data is text (JSON), then the end
    kCut,        // the connection drops, the chunked body unfinished
    kEnd,        // the stream ends without the complete event
  };
  Kind kind;
  std::string text;
  std::chrono::milliseconds ms{0};
};

// What one join or stream request gets.
struct Attempt {
  enum class Kind { kStatus, kStall, kCut, kCutBody };
  Kind kind = Kind::kStatus;
  int status = 200;
};

// The Space's behaviour for one chat.
struct SpaceReply {
  std::vector<Attempt> joins;    // the first join attempts
  std::vector<Attempt> streams;  // the first stream attempts
  Attempt laterJoins;            // every join attempt after those
  Attempt laterStreams;          // every stream attempt after those
  std::chrono::milliseconds joinDelay{0};
  std::chrono::milliseconds streamDelay{0};
  std::optional<std::string> joinBody;
  std::optional<std::string> eventId;
  std::vector<StreamStep> steps = {{StreamStep::Kind::kAppend, "Echo: "},
                                   {StreamStep::Kind::kEcho, ""}};
  bool contentAsParts = false;
  boost::json::array extraOutputs = {"", nullptr};
  std::optional<std::chrono::milliseconds> heartbeat;  // unset: the Space's own
  bool noFinalNewline = false;
  std::optional<std::string> raw;         // the whole stream body in place of the steps
  std::chrono::milliseconds rawDelay{0};  // before raw
  std::optional<std::string> retryAfter;  // on every reply but 200
};

struct SpaceScript {
  SpaceReply reply;
  size_t apiInputs = 13;               // parameters of /chat_response in the API description
  std::optional<std::string> apiInfo;  // the description's body in place of the made one
  std::vector<SpaceReply> sequence;
  std::vector<std::pair<std::string, SpaceReply>> byMessage;
};

// Reads a script in the JSON form above.
Result<SpaceScript> ReadSpaceScript(std::string_view json);

// One event stream the Space served.
struct StreamRecord {
  std::string eventId;
  int events = 0;   // generating events sent
  std::string end;  // "open", "complete", "error", "end", "cut", "client gone", "reset"
  // When the stream ended (the steady clock), e.g. to measure how soon the
  // Space's connection was let go after the gateway's client left.
  std::chrono::steady_clock::time_point endedAt;
};

struct FakeSpaceOptions {
  uint16_t port = 0;  // 0: a port of the system's choosing
  // Gradio's queue sends a heartbeat whenever an event has been quiet this
  // long (its heartbeat_rate).
  std::chrono::milliseconds heartbeat{15000};
  // uvicorn closes a keep-alive connection idle for 5 s.
  std::chrono::milliseconds keepAliveTimeout{5000};
  // Another layer over each accepted socket, e.g. TLS; plain HTTP when empty.
  TransportFactory wrap;
};

class FakeSpace {
 public:
  // Starts listening on 127.0.0.1 and serving at once.
  static Result<FakeSpace> Start(FakeSpaceOptions options = {});

  FakeSpace(FakeSpace&&) noexcept;
  FakeSpace& operator=(FakeSpace&&) noexcept;
  // Drops every open stream and joins every connection's thread.
  ~FakeSpace();

  uint16_t Port() const;
  // "http://127.0.0.1:<port>": the Space endpoint, to which the gateway adds
  // "/gradio_api/call/chat_response".
  std::string BaseUrl() const;

  // Replaces the script, as POST /__script does.
  Status Script(std::string_view json);
  void Script(SpaceScript script);
  // The recorded requests as GET /__requests gives them (JSON text).
  Result<std::string> Requests() const;
  // The same, as the server received them.
  std::vector<RecordedRequest> RecordedRequests() const;
  std::vector<StreamRecord> Streams() const;
  // Streams still being served.
  size_t OpenStreams() const;
  // GET .../gradio_api/info requests served so far.
  size_t ApiInfoRequests() const;
  // Waits until no stream is open any more; false when patience ran out.
  bool WaitForStreamsToEnd(std::chrono::milliseconds patience);
  // Streams held and requests stalled right now, waiting for Release.
  size_t Held() const;
  // Waits until at least n are held; false when patience ran out. A test
  // waits for this before Release, which lets go only what is held already.
  bool WaitForHeld(size_t n, std::chrono::milliseconds patience);
  // Lets held streams and stalled requests go on, as POST /__release does.
  void Release();
  // As POST /__reset does.
  Status Reset();

  class State;

 private:
  explicit FakeSpace(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::testsupport
