// The fake Space must behave like a Gradio Space on the wire, or the tests
// that use it prove nothing: these tests pin its framing, its scripts and
// its scripted failures, in the test process and as the fake_space program.
#include "support/fake_space.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "support/gradio_wire.hpp"
#include "support/raw_client.hpp"

namespace tavrin::testsupport {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPayload =
    R"({"data":[{"files":[],"text":"caf\u00e9?"},[{"content":[{"text":"Hi","type":"text"}],)"
    R"("metadata":null,"options":null,"role":"user"}],true]})";

const std::string kCall(gradio::kCallPath);

// The token is fixed so that the test of recorded requests can look for it.
std::string joinRequest(std::string_view body = kPayload) {
  return RawRequest("POST", kCall, body, "Authorization: Bearer hf_x\r\n");
}

// The assistant text of every generating and complete event in an event
// stream body, in order ("<name>" for other events).
std::vector<std::string> snapshots(const std::string& body) {
  // Expects each event as an "event: " line followed by a "data: " line, so it does not suit
  // scripts that send raw text. Since every event holds the whole text so far, the result shows
  // how the reply grew, and the complete event repeats the last entry.
  std::vector<std::string> out;
  for (size_t pos = 0; pos < body.size();) {
    // The last event may lack its blank line, as with noFinalNewline; it then runs to the end of
    // the body.
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) end = body.size();
    std::string_view ev(body.data() + pos, end - pos);
    pos = end + 2;
    // 7 is the length of "event: ". In "event: heartbeat\ndata: null" the newline is at 16, so 9
    // characters are taken: "heartbeat".
    std::string_view name = ev.substr(7, ev.find('\n') - 7);
    if (name != "generating" && name != "complete") {
      out.push_back("<" + std::string(name) + ">");
      continue;
    }
    json::value v = json::parse(ev.substr(ev.find("\ndata: ") + 7));
    // The data is the list of outputs, the first of which is the chat. The assistant's message is
    // the last in it.
    const json::value& content = v.at(0).as_array().back().at("content");
    // Content is a plain string, or a list of parts under contentAs "parts", where the text is in
    // the first part.
    out.push_back(content.is_string() ? std::string(content.get_string())
                                      : std::string(content.at(0).at("text").get_string()));
  }
  return out;
}

// Each test gets a server of its own, so scripts, recorded requests and streams do not leak from
// one test into another. The usual path is script(), then join() for an event id, then stream()
// with it; call() does the last two in one go.
class FakeSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeSpace::Start();
    // A fatal failure here makes GoogleTest skip the test's body, so no test runs with space_
    // empty.
    ASSERT_TRUE(started.ok()) << started.error().Message();
    space_.emplace(std::move(started).value());
  }

  // ASSERT_TRUE returns from this helper only. A refused script marks the test as failed, but the
  // test goes on with the script before it.
  void script(std::string_view json) {
    Status st = space_->Script(json);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Joins and gives the event id.
  std::string join(std::string_view body = kPayload) {
    // Only EXPECT can be used here: the ASSERT macros need a function that returns void.
    Answer r = Exchange(space_->Port(), joinRequest(body));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // Compact JSON around uuid4().hex: 32 lower-case hexadecimal digits.
    std::string_view b = r.body;
    // The head has 13 characters; 32 digits and the closing quote and brace make 34 more, so a
    // well-formed body is 47 long.
    constexpr std::string_view kHead = R"({"event_id":")";
    bool shaped = b.size() == kHead.size() + 34 && b.substr(0, kHead.size()) == kHead &&
                  b.substr(b.size() - 2) == "\"}";
    // For a body of the wrong shape the id stays empty. The search for bad digits then finds
    // nothing, and the check of shaped below is the one that reports it.
    std::string id = shaped ? r.body.substr(kHead.size(), 32) : "";
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << r.body;
    EXPECT_TRUE(shaped) << r.body;
    return id;
  }

  Answer stream(const std::string& id) {
    return Exchange(space_->Port(), RawRequest("GET", kCall + "/" + id));
  }

  // A whole call: join, then the stream's answer.
  Answer call(std::string_view body = kPayload) { return stream(join(body)); }

  // Optional because the fixture is constructed before SetUp has a started server to put in it.
  std::optional<FakeSpace> space_;
};

// Compares the whole body byte by byte, since the spacing, the key order and the escapes all
// belong to what a client may depend on.
TEST_F(FakeSpaceTest, StreamsWholeSnapshotsAsPythonJson) {
  // Beyond the BMP: a surrogate pair; "\u00e9" came in the payload, "é" raw here.
  script(R"({"pieces": ["H\u00e9", "llo \"\ud83d\ude00\"\n"]})");
  // Joined apart from streaming, because the id is needed again below for the second request and
  // the record.
  std::string id = join();
  Answer s = stream(id);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.status, 200);
  EXPECT_TRUE(s.chunked);
  EXPECT_EQ(s.Header("Content-Type"), "text/event-stream; charset=utf-8");
  // The history comes first, then the user's message, then the reply being written. Message keys
  // come in the order role, metadata, content, options whatever order the payload had, while the
  // keys inside a content part keep the payload's order.
  const std::string chat =
      R"([[{"role": "user", "metadata": null, "content": [{"text": "Hi", "type": "text"}], )"
      R"("options": null}, {"role": "user", "metadata": null, "content": "caf\u00e9?", )"
      R"("options": null}, {"role": "assistant", "metadata": null, "content": )";
  const std::string first = chat + R"("H\u00e9", "options": null}], "", null])";
  const std::string last =
      chat + R"("H\u00e9llo \"\ud83d\ude00\"\n", "options": null}], "", null])";
  // Two pieces make three events: the second holds both pieces and not just the new one, and
  // complete repeats it unchanged.
  EXPECT_EQ(s.body, "event: generating\ndata: " + first + "\n\n" +     //
                        "event: generating\ndata: " + last + "\n\n" +  //
                        "event: complete\ndata: " + last + "\n\n");

  // The event was streamed once; its id is now unknown, which Gradio answers 200.
  Answer again = stream(id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "event: error\ndata: \"404: Not Found\"\n\n");

  auto streams = space_->Streams();
  // The second request, for the spent id, left no record of its own.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].eventId, id);
  // Counts the two generating events; the complete event shows up as the end instead.
  EXPECT_EQ(streams[0].events, 2);
  EXPECT_EQ(streams[0].end, "complete");
}

TEST_F(FakeSpaceTest, JoinFailsAsScriptedThenSucceeds) {
  // A payload without "data" is refused before any script comes into play, with the received body
  // given back under "input".
  Answer noData = Exchange(space_->Port(), joinRequest(R"({"x":1})"));
  EXPECT_EQ(noData.status, 422);
  EXPECT_EQ(noData.body,
            R"({"detail":[{"type":"missing","loc":["body","data"],"msg":"Field required",)"
            R"("input":{"x":1}}]})");

  // Each join uses up one status, so the first gets 503 and the second 429. The third, made by
  // call(), finds the list empty and succeeds.
  script(R"({"joinStatuses": [503, 429]})");
  Answer busy = Exchange(space_->Port(), joinRequest());
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"detail":"Queue is full. Max size is 1 and size is 1."})");
  EXPECT_EQ(Exchange(space_->Port(), joinRequest()).status, 429);
  Answer s = call();
  EXPECT_THAT(s.body, HasSubstr(R"("content": "Echo: caf\u00e9?")"));  // the default echo

  // What the Space received, bytes and headers, for the tests to assert.
  auto recorded = space_->RecordedRequests();
  ASSERT_EQ(recorded.size(), 5u);  // 422, 503, 429, 200, stream
  // Index 3 is the join that succeeded, after the 422, the 503 and the 429.
  EXPECT_EQ(recorded[3].method, "POST");
  EXPECT_EQ(recorded[3].body, kPayload);
  EXPECT_EQ(recorded[3].Header("authorization"), "Bearer hf_x");
  Result<std::string> requests = space_->Requests();
  ASSERT_TRUE(requests.ok());
  json::value list = json::parse(*requests);
  ASSERT_EQ(list.as_array().size(), 5u);
  // The same join as above, now read from the JSON list that the program also serves over HTTP.
  const auto& last = list.as_array()[3].as_object();
  EXPECT_EQ(last.at("method").as_string(), "POST");
  EXPECT_EQ(last.at("path").as_string(), kCall);
  EXPECT_EQ(last.at("body").as_string(), kPayload);
  EXPECT_EQ(last.at("headers").at("authorization").as_string(), "Bearer hf_x");
  // rawHeaders keeps the names as the client spelled them and in the order sent, while "headers"
  // is keyed in lower case.
  EXPECT_EQ(last.at("rawHeaders").at(2), (json::array{"Authorization", "Bearer hf_x"}));
  // Connections are numbered from 1, and each request so far came on a new one, so the fourth
  // request has 4.
  EXPECT_EQ(last.at("connection").as_int64(), 4);

  ASSERT_TRUE(space_->Reset().ok());
  // Reset forgets the requests and the streams alike.
  EXPECT_EQ(*space_->Requests(), "[]");
  EXPECT_TRUE(space_->Streams().empty());
}

TEST_F(FakeSpaceTest, ScriptedStreamEndings) {
  // The complete flag tells an orderly end from a broken one. An error event or endAfter still
  // closes the chunked body properly, and only a cut leaves it open, so a client has to tell these
  // apart by different means.
  struct Case {
    const char* script;
    bool complete;       // the chunked body ends properly
    const char* tail;    // how the body ends
    const char* inside;  // and something it holds
  } cases[] = {
      {R"({"pieces": ["a", "b"], "errorAfter": 1})", true, "event: error\ndata: null\n\n",
       R"("content": "a")"},
      {R"({"pieces": ["a"], "errorAfter": 0, "errorData": "boom"})", true,
       "event: error\ndata: \"boom\"\n\n", "event: error"},
      {R"({"pieces": ["a", "b"], "contentAs": "parts", "noFinalNewline": true})", true,
       R"("options": null}], "", null])", R"("content": [{"type": "text", "text": "ab"}])"},
      // A pause longer than the quiet interval brings a heartbeat before the piece.
      {R"({"pieces": ["a"], "delayMs": 300, "heartbeatMs": 50})", true, "\n\n",
       "event: heartbeat\ndata: null\n\nevent: generating"},
      {R"({"pieces": ["a", "b"], "cutAfter": 1})", false, "\n\n", R"("content": "a")"},
      {R"({"pieces": ["a", "b"], "endAfter": 1})", true, "\n\n", R"("content": "a")"},
      {R"({"raw": "data: [1]\r\n"})", true, "data: [1]\r\n", "data"},
      {R"({"steps": ["heartbeat", {"raw": "data: x\n\n"}, {"text": "a"}, "end"]})", true,
       "\"a\", \"options\": null}], \"\", null]\n\n",
       "event: heartbeat\ndata: null\n\ndata: x\n\n"},
      {R"({"steps": [{"text": "a"}, {"error": "no"}, {"text": "never"}]})", true,
       "event: error\ndata: \"no\"\n\n", R"("content": "a")"},
      {R"({"extraOutputs": [1.5, {"k": 1e16}]})", true,
       R"(", "options": null}], 1.5, {"k": 1e+16}])"
       "\n\n",
       "Echo: "},
  };
  // All cases run against one server, so each script must fully replace the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    Answer s = call();
    EXPECT_EQ(s.complete, c.complete);
    EXPECT_THAT(s.body, EndsWith(c.tail));
    EXPECT_THAT(s.body, HasSubstr(c.inside));
  }
  // endAfter ends without the complete event.
  script(R"({"pieces": ["a", "b"], "endAfter": 1})");
  // A complete event would have repeated the text and given "a" twice.
  EXPECT_THAT(snapshots(call().body), ElementsAre("a"));
}

TEST_F(FakeSpaceTest, RepliesBuiltInBothReasoningForms) {
  // Each want lists one text per generating event and then the last text once more for the
  // complete event. Reasoning "Greet." with an answer takes four steps and so has five entries.
  struct Case {
    const char* script;
    std::vector<std::string> want;  // the assistant text of every event
  } cases[] = {
      {R"({"reasoning": "Greet.", "content": "Hello!"})",
       {"<think>\n", "<think>\nGreet.", "<think>\nGreet.\n</think>\n\n",
        "<think>\nGreet.\n</think>\n\nHello!", "<think>\nGreet.\n</think>\n\nHello!"}},
      {R"({"reasoning": "Gr", "content": "Hi", "pieceBytes": 7})",
       {"<think>", "<think>\nGr\n</t", "<think>\nGr\n</think>\n\n", "<think>\nGr\n</think>\n\nHi",
        "<think>\nGr\n</think>\n\nHi"}},
      // The pending divider is replaced by the answer divider: the text shrinks.
      {R"({"reasoning": "One.\n\nTwo.", "content": "Answer.", "reasoningForm": "quoted"})",
       {"> Thinking Process\n>\n> One.\n>\n> Two.",
        "> Thinking Process\n>\n> One.\n>\n> Two.\n\n---\n*Generating response...*",
        "> Thinking Process\n>\n> One.\n>\n> Two.\n\n---\n\n",
        "> Thinking Process\n>\n> One.\n>\n> Two.\n\n---\n\nAnswer.",
        "> Thinking Process\n>\n> One.\n>\n> Two.\n\n---\n\nAnswer."}},
      // Pieces never split a character.
      {R"({"text": "h\u00e9\ud83d\ude00!", "pieceBytes": 2})",
       {"h\xC3\xA9", "h\xC3\xA9\xF0\x9F\x98\x80", "h\xC3\xA9\xF0\x9F\x98\x80!",
        "h\xC3\xA9\xF0\x9F\x98\x80!"}},
      {R"({"content": "Let me check.", "toolCalls": [{"name": "f", "arguments": {"a": 1}}]})",
       {"Let me check.\n<tool_call>\n{\"name\":\"f\",\"arguments\":{\"a\":1}}\n</tool_call>",
        "Let me check.\n<tool_call>\n{\"name\":\"f\",\"arguments\":{\"a\":1}}\n</tool_call>"}},
      {R"({"json": {"city": "Paris"}, "jsonFence": true})",
       {"```json\n{\"city\":\"Paris\"}\n```", "```json\n{\"city\":\"Paris\"}\n```"}},
      {R"({"steps": [{"text": "a"}, {"set": "b"}, "echo"]})",
       {"a", "b", "bcaf\xC3\xA9?", "bcaf\xC3\xA9?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    // Comparing the whole list pins the moments between as well as the final text. In the quoted
    // case it shows the pending divider coming and going.
    EXPECT_EQ(snapshots(call().body), c.want);
  }
}

TEST_F(FakeSpaceTest, SequenceAndByMessageChooseTheReplyPerChat) {
  // The three sources are given together to show their order. "default" must not appear in any
  // reply below, as every chat here is served by its message or by the sequence.
  script(R"({"pieces": ["default"],
             "sequence": [{"pieces": ["first"], "joinStatuses": [503]}, {"pieces": ["then"]}],
             "byMessage": {"ping": {"pieces": ["pong"]}}})");
  // The history is empty, so each call opens a new chat and differs from the others by its text
  // alone.
  auto payload = [](std::string_view text) {
    return R"({"data":[{"files":[],"text":")" + std::string(text) + R"("},[]]})";
  };
  // The 503 belongs to the first entry's joinStatuses. The failed join does not use the entry up:
  // the retry with the same message, on the next line, still gets "first".
  EXPECT_EQ(Exchange(space_->Port(), joinRequest(payload("a"))).status, 503);
  EXPECT_THAT(snapshots(call(payload("a")).body), ElementsAre("first", "first"));
  // A chat matched by its message takes nothing from the sequence, so "b" below still gets the
  // second entry.
  EXPECT_THAT(snapshots(call(payload("ping")).body), ElementsAre("pong", "pong"));
  EXPECT_THAT(snapshots(call(payload("b")).body), ElementsAre("then", "then"));
  EXPECT_THAT(snapshots(call(payload("c")).body), ElementsAre("then", "then"));  // the last repeats
}

TEST_F(FakeSpaceTest, JoinAndStreamFaults) {
  // A status of 0 with complete false means the connection closed without a response. "cutBody"
  // sends the head with 200 and then breaks off, so the status alone does not show the failure.
  struct Case {
    const char* script;
    bool joinFault;
    int status;     // 0: no answer at all
    bool complete;  // the answer arrived whole
  } cases[] = {
      {R"({"joinStatuses": ["cut"]})", true, 0, false},
      {R"({"joinStatuses": [429], "joinStatus": 503})", true, 429, true},
      {R"({"joinStatuses": ["cutBody"]})", true, 200, false},
      {R"({"streamStatuses": [500]})", false, 500, true},
      {R"({"streamStatuses": ["cut"]})", false, 0, false},
      {R"({"streamStatuses": ["cutBody"]})", false, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    // For a stream fault call() joins first and expects that to succeed, which shows that
    // streamStatuses leaves the join alone.
    Answer a = c.joinFault ? Exchange(space_->Port(), joinRequest()) : call();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.complete, c.complete);
  }
  // joinStatus goes on for every later join.
  script(R"({"joinStatus": 503})");
  // Three in a row show that joinStatus is not used up, unlike the entries of joinStatuses.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(space_->Port(), joinRequest()).status, 503);
  // A stream that failed leaves its event for the retry.
  script(R"({"streamStatuses": [503]})");
  std::string id = join();
  EXPECT_EQ(stream(id).status, 503);
  // The default echo is two pieces, "Echo: " and the message, and the complete event makes the
  // third entry.
  EXPECT_THAT(snapshots(stream(id).body),
              ElementsAre("Echo: ", "Echo: caf\xC3\xA9?", "Echo: caf\xC3\xA9?"));
}

TEST_F(FakeSpaceTest, DelaysHoldsAndReleases) {
  // The join stalls until released; the stream's head waits streamDelayMs.
  script(R"({"joinStatuses": ["stall"], "streamDelayMs": 200, "stallAfter": 1})");
  // RawClient sends and reads in separate steps, which leaves room to release the join between the
  // two.
  RawClient joining(space_->Port());
  ASSERT_TRUE(joining.Send(joinRequest()));
  // Waiting until the join is held makes sure that Release has something to free. The 5 s is an
  // upper limit, not a delay.
  ASSERT_TRUE(space_->WaitForHeld(1, 5s));
  space_->Release();
  Answer joined = joining.Read();
  ASSERT_EQ(joined.status, 200) << joined.body;
  std::string id = json::parse(joined.body).at("event_id").as_string().c_str();

  RawClient streaming(space_->Port());
  // Taken before sending, so the measured time includes the whole of the server's delay and cannot
  // come out short on a slow machine.
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(streaming.Send(RawRequest("GET", kCall + "/" + id)));
  // The blank line ends the response head, the part that streamDelayMs holds back.
  ASSERT_TRUE(streaming.WaitFor("\r\n\r\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
  ASSERT_TRUE(streaming.WaitFor("event: generating"));
  EXPECT_EQ(space_->OpenStreams(), 1u);  // held after the first piece
  // stallAfter 1 puts the hold between the echo's two pieces, so the stream has shown "Echo: " and
  // waits here.
  ASSERT_TRUE(space_->WaitForHeld(1, 5s));
  space_->Release();
  Answer rest = ParseAnswer(streaming.ReadAll());
  // A released stream goes on with its remaining piece and ends normally.
  EXPECT_TRUE(rest.complete);
  EXPECT_EQ(space_->Streams().back().end, "complete");

  // A client that leaves a held stream is noticed at once.
  script(R"({"steps": [{"text": "a"}, "hold"], "heartbeatMs": 0})");
  // Declared outside the block because the check needs it after the client is gone.
  std::chrono::steady_clock::time_point left;
  {
    RawClient leaving(space_->Port());
    ASSERT_TRUE(leaving.Send(RawRequest("GET", kCall + "/" + join())));
    ASSERT_TRUE(leaving.WaitFor("event: generating"));
    // Taken before the closing brace destroys the client, so the stream's end cannot be earlier
    // than this moment.
    left = std::chrono::steady_clock::now();
  }
  // Nothing releases the hold here, so the stream can end within the limit only if the server
  // notices that the client left.
  EXPECT_TRUE(space_->WaitForStreamsToEnd(2s));
  EXPECT_EQ(space_->Streams().back().end, "client gone");
  EXPECT_GE(space_->Streams().back().endedAt, left);

  // Reset drops a held stream.
  RawClient held(space_->Port());
  // The script with the hold is still in force, so this stream also stops after "a".
  ASSERT_TRUE(held.Send(RawRequest("GET", kCall + "/" + join())));
  ASSERT_TRUE(held.WaitFor("event: generating"));
  ASSERT_TRUE(space_->Reset().ok());
  EXPECT_TRUE(space_->WaitForStreamsToEnd(2s));
  // The body breaks off without its final chunk, so a client sees a failure and not a short reply.
  EXPECT_FALSE(ParseAnswer(held.ReadAll()).complete);
}

TEST_F(FakeSpaceTest, BadScriptsAreRefused) {
  // Each script trips a different check: broken JSON, a wrong type, an unknown attempt, an unknown
  // step, an unknown reasoning form and a sequence entry that is not an object.
  for (const char* bad :
       {"[", R"({"pieces": "ab"})", R"({"joinStatuses": ["later"]})", R"({"steps": ["dance"]})",
        R"({"reasoningForm": "x", "reasoning": "r"})", R"({"sequence": [1]})"}) {
    EXPECT_FALSE(space_->Script(bad).ok()) << bad;
  }
  // The same refusal over HTTP, where the message must reach the caller in the body, as this is
  // all that a test in another process can see.
  Answer a = Exchange(space_->Port(), RawRequest("POST", "/__script", R"({"pieces": 1})"));
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, StartsWith(R"({"detail":"bad script: )"));
}

TEST(GradioWire, PyDumpsWritesAsPython) {
  // The doubles sit on both sides of the points where Python's repr changes form: 0.0001 is
  // written out but 0.00001 becomes 1e-05, and from 1e16 on the exponent is used. Whole doubles
  // keep ".0", which sets them apart from integers. The literal holding \xff is split because the
  // b after it would be read as another hexadecimal digit.
  struct Case {
    json::value v;
    const char* want;
  } cases[] = {
      {json::parse(R"({"b": [1, true, null], "a": "x"})"), R"({"b": [1, true, null], "a": "x"})"},
      {json::string("\"\\\n\r\t\b\f\x01\x7f\xC3\xA9\xF0\x9F\x98\x80"),
       R"("\"\\\n\r\t\b\f\u0001\u007f\u00e9\ud83d\ude00")"},
      {json::string("a\xff"
                    "b"),
       R"("a\ufffdb")"},  // not UTF-8
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1234567890123456.0, "1234567890123456.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gradio::PyDumps(c.v), c.want);
  }
}

// The fake_space program: the same server behind a command line, scripted
// over HTTP, stopped by its PID.
TEST(FakeSpaceProgram, ListensIsScriptedOverHttpAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  base::UniqueFd readEnd(out[0]), writeEnd(out[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), STDOUT_FILENO);
  std::string bin = TAVRIN_FAKE_SPACE_BIN;
  std::vector<std::string> args = {bin, "--port", "0", "--heartbeat-ms", "50"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.reset();
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  std::string line;
  char c;
  pollfd p{readEnd.get(), POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1 &&
         ::read(readEnd.get(), &c, 1) == 1) {
    line += c;
  }
  ASSERT_THAT(line, StartsWith("listening "));
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(10)));

  Answer scripted =
      Exchange(port, RawRequest("POST", "/__script", R"({"pieces": ["ok"], "delayMs": 300})"));
  ASSERT_EQ(scripted.status, 200) << scripted.body;
  Answer joined = Exchange(port, joinRequest());
  ASSERT_EQ(joined.status, 200);
  std::string id = json::parse(joined.body).at("event_id").as_string().c_str();
  Answer s = Exchange(port, RawRequest("GET", kCall + "/" + id));
  auto got = snapshots(s.body);  // heartbeats every 50 ms (--heartbeat-ms), then the reply
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(), "<heartbeat>");
  EXPECT_THAT(std::vector<std::string>(got.end() - 2, got.end()), ElementsAre("ok", "ok"));
  Answer requests = Exchange(port, RawRequest("GET", "/__requests"));
  EXPECT_EQ(json::parse(requests.body).as_array().size(), 2u);
  Answer streams = Exchange(port, RawRequest("GET", "/__streams"));
  EXPECT_EQ(json::parse(streams.body).at(0).at("end"), "complete");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tavrin::testsupport
