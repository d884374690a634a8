// Reading the fake Space's scripts (their JSON form is described in
// fake_space.hpp) into SpaceScript values.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_space.hpp"
#include "support/gradio_wire.hpp"

namespace tavrin::testsupport {
namespace {

namespace json = boost::json;
using Kind = StreamStep::Kind;
using std::chrono::milliseconds;

// The quoted thinking block's head and the two dividers, as the Space
// renders them around the model's thinking.
constexpr std::string_view kThinkingHead = "> Thinking Process\n>\n";
// This text shows up in one stage of the reply only: the kSet step in builtReply writes the whole
// text again without it.
constexpr std::string_view kPendingDivider = "\n\n---\n*Generating response...*";
constexpr std::string_view kAnswerDivider = "\n\n---\n\n";

// Every type error in a script gets its wording here, with want finishing the sentence, as in
// "pieces" must be a list. ReadSpaceScript puts "bad script" in front.
Error badMember(std::string_view name, std::string_view want) {
  return Error("\"" + std::string(name) + "\" must be " + std::string(want));
}

// Boost.JSON parses a number with a fraction or an exponent as a double, so 3.0 and 1e3 are taken
// as 3 and 1000, while 2.5 is refused because the cast changes it. Negative numbers pass; a caller
// that needs a range checks it itself, as readAttempt does.
Result<int64_t> readInt(const json::value& v, std::string_view name) {
  if (v.is_int64()) return v.get_int64();
  // The bound keeps the cast from turning a large unsigned number into a negative one.
  if (v.is_uint64() && v.get_uint64() <= INT64_MAX) return static_cast<int64_t>(v.get_uint64());
  if (v.is_double() && v.get_double() == static_cast<double>(static_cast<int64_t>(v.get_double())))
    return static_cast<int64_t>(v.get_double());
  return badMember(name, "an integer");
}

// Gives a copy, so the result does not depend on the parsed document staying alive.
Result<std::string> readString(const json::value& v, std::string_view name) {
  if (!v.is_string()) return badMember(name, "a string");
  return std::string(v.get_string());
}

// A status, "stall", "cut" or "cutBody".
std::optional<Attempt> readAttempt(const json::value& e) {
  // A string must be one of the three words exactly. A status written as a string, such as "503",
  // is therefore refused.
  if (e.is_string()) {
    std::string_view s = e.get_string();
    if (s == "stall") return Attempt{Attempt::Kind::kStall};
    if (s == "cut") return Attempt{Attempt::Kind::kCut};
    if (s == "cutBody") return Attempt{Attempt::Kind::kCutBody};
    return std::nullopt;
  }
  // The name is left empty because the error's text is dropped: the caller sees only nullopt and
  // words the error with the member's own name. The range admits three-digit statuses only, so 99
  // and 1000 are refused.
  Result<int64_t> status = readInt(e, "");
  if (!status.ok() || *status < 100 || *status > 999) return std::nullopt;
  return Attempt{Attempt::Kind::kStatus, static_cast<int>(*status)};
}

// One bad element refuses the whole list, so a typing mistake in a script cannot shift the later
// attempts by one. An empty list is valid and gives no attempts.
Result<std::vector<Attempt>> readAttempts(const json::value& v, std::string_view name) {
  if (!v.is_array()) return badMember(name, "a list");
  std::vector<Attempt> out;
  for (const auto& e : v.get_array()) {
    std::optional<Attempt> a = readAttempt(e);
    if (!a) return badMember(name, "a list of statuses, \"stall\", \"cut\" or \"cutBody\"");
    out.push_back(*a);
  }
  return out;
}

// Cuts text into pieces of pieceBytes bytes, each extended to the end of
// the character it would split (the Space never sends half a character).
std::vector<std::string> cutText(std::string_view text, int64_t pieceBytes) {
  // Zero or less means no cutting. This also keeps the loop below from standing still, since there
  // each piece has at least one byte.
  if (pieceBytes <= 0 || text.empty()) return {std::string(text)};
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    // With pieceBytes 2, the 8 bytes of "hé😀!" are cut at 3, 7 and 8: the first end, 2, falls
    // inside é and moves on to 3, the next, 5, falls inside the emoji and moves on to 7, and the
    // last is capped at the text's size. The cap comes first, so the check below starts within the
    // text.
    size_t end = std::min(text.size(), at + static_cast<size_t>(pieceBytes));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// An empty text adds no step at all. builtReply relies on this when it passes on an empty answer,
// which would otherwise produce an append that changes nothing.
void appendPieces(std::vector<StreamStep>& steps, std::string_view text, int64_t pieceBytes) {
  if (text.empty()) return;
  for (auto& piece : cutText(text, pieceBytes)) steps.push_back({Kind::kAppend, std::move(piece)});
}

// The answer after the reasoning: the content, each tool call as the
// <tool_call> block the tools prompt teaches, then the JSON value.
Result<std::string> answerText(const json::object& o) {
  // The parts are gathered first and joined at the end, so the separator rule is written once,
  // whichever members are present.
  std::vector<std::string> parts;
  if (const auto* content = o.if_contains("content")) {
    auto s = readString(*content, "content");
    if (!s.ok()) return std::move(s).error();
    if (!s->empty()) parts.push_back(*s);
  }
  if (const auto* calls = o.if_contains("toolCalls")) {
    if (!calls->is_array()) return badMember("toolCalls", "a list");
    for (const auto& call : calls->get_array()) {
      if (!call.is_object()) return badMember("toolCalls", "a list of objects");
      // The call is written whole, in the script's member order and without spaces. Its name and
      // arguments are not checked, so a script can also make the model produce a malformed call.
      parts.push_back("<tool_call>\n" + json::serialize(call) + "\n</tool_call>");
    }
  }
  if (const auto* value = o.if_contains("json")) {
    std::string text = json::serialize(*value);
    const auto* fence = o.if_contains("jsonFence");
    // Only a literal true adds the fence. Any other value leaves the JSON bare and does not fail
    // the script.
    if (fence != nullptr && fence->is_bool() && fence->get_bool()) {
      text = "```json\n" + text + "\n```";
    }
    parts.push_back(std::move(text));
  }
  std::string out;
  for (const auto& p : parts) {
    // Parts stand on lines of their own without blank lines appearing between them: "a" and "b"
    // give "a\nb", and "a\n" and "b" give the same.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += p;
  }
  return out;
}

// The reply built from reasoning, content, tool calls and JSON, as the
// Space streams it in the chosen reasoning form.
Result<std::vector<StreamStep>> builtReply(const json::object& o, int64_t pieceBytes) {
  Result<std::string> answer = answerText(o);
  if (!answer.ok()) return std::move(answer).error();
  std::string reasoning;
  if (const auto* r = o.if_contains("reasoning")) {
    auto s = readString(*r, "reasoning");
    if (!s.ok()) return std::move(s).error();
    reasoning = *s;
  }
  // The form is checked here even when reasoning turns out empty, but only for replies that reach
  // this function: with "steps", "pieces" or "text" in the script, readReply never looks at it.
  std::string form = "tags";
  if (const auto* f = o.if_contains("reasoningForm")) {
    auto s = readString(*f, "reasoningForm");
    if (!s.ok() || (*s != "tags" && *s != "quoted")) {
      return badMember("reasoningForm", "\"tags\" or \"quoted\"");
    }
    form = *s;
  }
  std::vector<StreamStep> steps;
  // Without reasoning neither form leaves a trace: there are no empty tags and no quoted head,
  // just the answer.
  if (reasoning.empty()) {
    appendPieces(steps, *answer, pieceBytes);
  } else if (form == "tags") {
    std::string text = "<think>\n" + reasoning + "\n</think>\n\n" + *answer;
    // Cutting the joined text lets a piece end inside a tag, which a reader of the stream must
    // cope with. At 7 bytes, reasoning "Gr" and answer "Hi" give "<think>", "\nGr\n</t",
    // "hink>\n\n" and "Hi".
    if (pieceBytes > 0) {
      appendPieces(steps, text, pieceBytes);
    } else {
      // Uncut, the tags, the reasoning and the answer are steps of their own, so the text grows in
      // up to four stages. An empty answer leaves three.
      appendPieces(steps, "<think>\n", 0);
      appendPieces(steps, reasoning, 0);
      appendPieces(steps, "\n</think>\n\n", 0);
      appendPieces(steps, *answer, 0);
    }
  } else {
    // The quoted form: every line of the thinking quoted under the head;
    // once the thinking is done, the pending divider, which the next
    // snapshot replaces by the answer divider and the answer.
    std::string quoted(kThinkingHead);
    // The bound includes size() so that reasoning ending in a newline still gets its last, empty
    // line quoted: "a\n" becomes "> a\n>". The loop ends because at becomes size() + 1 after the
    // last line.
    for (size_t at = 0; at <= reasoning.size();) {
      size_t lf = reasoning.find('\n', at);
      if (lf == std::string::npos) lf = reasoning.size();
      std::string line = reasoning.substr(at, lf - at);
      // An empty line becomes a bare ">" with no space after it, so "One.\n\nTwo." turns into ">
      // One.\n>\n> Two.".
      quoted += line.empty() ? ">" : "> " + line;
      // No newline follows the last line, since both dividers begin with their own.
      if (lf < reasoning.size()) quoted += '\n';
      at = lf + 1;
    }
    appendPieces(steps, quoted, pieceBytes);
    appendPieces(steps, kPendingDivider, pieceBytes);
    // This has to be a set, as an append could not take the pending divider away. It repeats the
    // quoted thinking because a set replaces the whole text, and it stays one step whatever
    // pieceBytes says.
    steps.push_back({Kind::kSet, quoted + std::string(kAnswerDivider)});
    appendPieces(steps, *answer, pieceBytes);
  }
  return steps;
}

// Reads the explicit form, in which the script spells out each step. The first unknown name or
// wrong value refuses the whole list, and the steps keep the script's order.
Result<std::vector<StreamStep>> readSteps(const json::value& v) {
  if (!v.is_array()) return badMember("steps", "a list");
  std::vector<StreamStep> steps;
  for (const auto& e : v.get_array()) {
    // Steps that need no value are written as bare names; those that carry one are objects, read
    // further down.
    if (e.is_string()) {
      std::string_view s = e.get_string();
      if (s == "echo") {
        steps.push_back({Kind::kEcho, ""});
      } else if (s == "heartbeat") {
        steps.push_back({Kind::kHeartbeat, ""});
      } else if (s == "hold") {
        steps.push_back({Kind::kHold, ""});
      } else if (s == "cut") {
        steps.push_back({Kind::kCut, ""});
      } else if (s == "end") {
        steps.push_back({Kind::kEnd, ""});
      } else {
        return Error("unknown step \"" + std::string(s) + "\"");
      }
      continue;
    }
    // With exactly one member, begin() below is the step itself, and no question arises of which
    // of two members would act first.
    if (!e.is_object() || e.get_object().size() != 1) {
      return Error("a step is a name or an object with one member: " + json::serialize(e));
    }
    const auto& [key, value] = *e.get_object().begin();
    if (key == "text" || key == "set" || key == "raw") {
      auto s = readString(value, key);
      if (!s.ok()) return std::move(s).error();
      Kind kind = key == "text" ? Kind::kAppend : key == "set" ? Kind::kSet : Kind::kRaw;
      steps.push_back({kind, std::move(*s)});
    } else if (key == "pauseMs") {
      auto ms = readInt(value, key);
      if (!ms.ok()) return std::move(ms).error();
      steps.push_back({Kind::kPause, "", milliseconds(*ms)});
    } else if (key == "error") {
      // The value is stored as the finished text of the event's data, in Python's JSON style. A
      // string thus keeps its quotes ("no" is sent as "no" in quotes) and null is sent as the word
      // null.
      steps.push_back({Kind::kError, gradio::PyDumps(value)});
    } else {
      return Error("unknown step \"" + std::string(key) + "\"");
    }
  }
  return steps;
}

Result<SpaceReply> readReply(const json::object& o) {
  SpaceReply r;
  auto member = [&](std::string_view name) { return o.if_contains(name); };
  int64_t pieceBytes = 0;
  if (const auto* v = member("pieceBytes")) {
    auto n = readInt(*v, "pieceBytes");
    if (!n.ok()) return std::move(n).error();
    pieceBytes = *n;
  }

  if (const auto* v = member("steps")) {
    auto steps = readSteps(*v);
    if (!steps.ok()) return std::move(steps).error();
    r.steps = std::move(*steps);
  } else {
    // Pieces, then the legacy members that act between them.
    std::vector<StreamStep> pieces;
    if (const auto* v = member("pieces")) {
      if (!v->is_array()) return badMember("pieces", "a list of strings");
      for (const auto& p : v->get_array()) {
        if (!p.is_string()) return badMember("pieces", "a list of strings");
        pieces.push_back({Kind::kAppend, std::string(p.get_string())});
      }
    } else if (const auto* t = member("text")) {
      auto s = readString(*t, "text");
      if (!s.ok()) return std::move(s).error();
      appendPieces(pieces, *s, pieceBytes);
    } else if (member("reasoning") || member("content") || member("toolCalls") || member("json")) {
      auto built = builtReply(o, pieceBytes);
      if (!built.ok()) return std::move(built).error();
      pieces = std::move(*built);
    } else {
      pieces = r.steps;  // the echo
    }
    milliseconds delay{0};
    if (const auto* v = member("delayMs")) {
      auto n = readInt(*v, "delayMs");
      if (!n.ok()) return std::move(n).error();
      delay = milliseconds(*n);
      r.rawDelay = delay;
    }
    struct Ending {
      const char* name;
      StreamStep step;
    };
    std::string errorData = "null";
    if (const auto* v = member("errorData")) errorData = gradio::PyDumps(*v);
    // In this order, as they were always tested: an error before a cut
    // before a stall at the same piece.
    Ending endings[] = {{"errorAfter", {Kind::kError, errorData}},
                        {"cutAfter", {Kind::kCut, ""}},
                        {"stallAfter", {Kind::kHold, ""}},
                        {"endAfter", {Kind::kEnd, ""}}};
    std::vector<std::optional<int64_t>> at;
    for (const auto& e : endings) {
      const auto* v = member(e.name);
      if (v == nullptr) {
        at.emplace_back();
        continue;
      }
      auto n = readInt(*v, e.name);
      if (!n.ok()) return std::move(n).error();
      at.emplace_back(*n);
    }
    r.steps.clear();
    for (size_t i = 0;; ++i) {
      bool ended = false;
      for (size_t k = 0; k < std::size(endings) && !ended; ++k) {
        if (at[k] && *at[k] == static_cast<int64_t>(i)) {
          r.steps.push_back(endings[k].step);
          // A stall holds until released, then the reply goes on.
          ended = endings[k].step.kind != Kind::kHold;
        }
      }
      if (ended || i == pieces.size()) break;
      if (delay.count() > 0) r.steps.push_back({Kind::kPause, "", delay});
      r.steps.push_back(pieces[i]);
    }
  }

  if (const auto* v = member("contentAs")) {
    auto s = readString(*v, "contentAs");
    if (!s.ok() || (*s != "string" && *s != "parts")) {
      return badMember("contentAs", "\"string\" or \"parts\"");
    }
    r.contentAsParts = *s == "parts";
  }
  if (const auto* v = member("extraOutputs")) {
    if (!v->is_array()) return badMember("extraOutputs", "a list");
    r.extraOutputs = v->get_array();
  }
  for (const char* name : {"joinStatuses", "streamStatuses"}) {
    if (const auto* v = member(name)) {
      auto a = readAttempts(*v, name);
      if (!a.ok()) return std::move(a).error();
      (std::string_view(name) == "joinStatuses" ? r.joins : r.streams) = std::move(*a);
    }
  }
  for (const char* name : {"joinStatus", "streamStatus"}) {
    if (const auto* v = member(name)) {
      std::optional<Attempt> a = readAttempt(*v);
      if (!a) return badMember(name, "a status, \"stall\", \"cut\" or \"cutBody\"");
      (std::string_view(name) == "joinStatus" ? r.laterJoins : r.laterStreams) = *a;
    }
  }
  for (const char* name : {"joinDelayMs", "streamDelayMs", "heartbeatMs"}) {
    if (const auto* v = member(name)) {
      auto n = readInt(*v, name);
      if (!n.ok()) return std::move(n).error();
      std::string_view which = name;
      if (which == "joinDelayMs") r.joinDelay = milliseconds(*n);
      if (which == "streamDelayMs") r.streamDelay = milliseconds(*n);
      if (which == "heartbeatMs") r.heartbeat = milliseconds(*n);
    }
  }
  if (const auto* v = member("joinBody")) {
    r.joinBody = v->is_string() ? std::string(v->get_string()) : json::serialize(*v);
  }
  if (const auto* v = member("eventId")) {
    auto s = readString(*v, "eventId");
    if (!s.ok()) return std::move(s).error();
    r.eventId = *s;
  }
  if (const auto* v = member("noFinalNewline")) {
    if (!v->is_bool()) return badMember("noFinalNewline", "true or false");
    r.noFinalNewline = v->get_bool();
  }
  if (const auto* v = member("raw")) {
    auto s = readString(*v, "raw");
    if (!s.ok()) return std::move(s).error();
    r.raw = *s;
  }
  if (const auto* v = member("retryAfter")) {
    r.retryAfter = v->is_string() ? std::string(v->get_string()) : json::serialize(*v);
  }
  return r;
}

}  // namespace

Result<SpaceScript> ReadSpaceScript(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error("bad script: " + ec.message());
  SpaceScript script;
  if (v.is_null()) return script;
  if (!v.is_object()) return Error("bad script: not an object");
  const json::object& o = v.get_object();
  auto reply = readReply(o);
  if (!reply.ok()) return Error::Wrap("bad script", std::move(reply).error());
  script.reply = std::move(*reply);
  if (const auto* v = o.if_contains("apiInputs")) {
    if (!v->is_int64() || v->get_int64() < 0)
      return Error("bad script: \"apiInputs\" must be a count");
    script.apiInputs = static_cast<size_t>(v->get_int64());
  }
  if (const auto* v = o.if_contains("apiInfo")) {
    script.apiInfo = v->is_string() ? std::string(v->get_string()) : json::serialize(*v);
  }
  if (const auto* seq = o.if_contains("sequence")) {
    if (!seq->is_array()) return Error("bad script: \"sequence\" must be a list of scripts");
    for (const auto& e : seq->get_array()) {
      if (!e.is_object()) return Error("bad script: \"sequence\" must be a list of scripts");
      auto r = readReply(e.get_object());
      if (!r.ok()) return Error::Wrap("bad script: in sequence", std::move(r).error());
      script.sequence.push_back(std::move(*r));
    }
  }
  if (const auto* by = o.if_contains("byMessage")) {
    if (!by->is_object()) return Error("bad script: \"byMessage\" must map messages to scripts");
    for (const auto& [key, value] : by->get_object()) {
      if (!value.is_object())
        return Error("bad script: \"byMessage\" must map messages to scripts");
      auto r = readReply(value.get_object());
      if (!r.ok()) return Error::Wrap("bad script: in byMessage", std::move(r).error());
      script.byMessage.emplace_back(std::string(key), std::move(*r));
    }
  }
  return script;
}

}  // namespace tavrin::testsupport
