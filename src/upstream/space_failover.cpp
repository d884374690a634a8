#include "upstream/space_failover.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace tavrin::upstream {
namespace {

// Between the calls of one chat and the caller's sink, while the chat may
// still move to another Space: the answer opens once, whatever the number
// of Spaces asked, and a refusal for now that comes before any text (a
// quota or full-queue error event) is held back for the chat to decide on,
// instead of ending the answer.
class FailoverSink final : public ForwardingSink {
 public:
  using ForwardingSink::ForwardingSink;

  bool Opened() const { return opened_; }
  // The refusal held back from the latest call, if any (taken once).
  std::optional<Error> TakeHeld() { return std::exchange(held_, std::nullopt); }

  void OnOpen() override {
    if (opened_) return;
    opened_ = true;
    ForwardingSink::OnOpen();
  }
  void OnReasoning(std::string_view text) override {
    spoke_ = true;
    ForwardingSink::OnReasoning(text);
  }
  void OnContent(std::string_view text) override {
    spoke_ = true;
    ForwardingSink::OnContent(text);
  }
  void OnToolCall(const api::ToolCall& call) override {
    spoke_ = true;
    ForwardingSink::OnToolCall(call);
  }
  void OnError(const Error& error) override {
    // Text has reached the client: the answer cannot move any more.
    if (!spoke_ && error.Kind() == ErrorKind::kRateLimit) {
      held_ = error;
      return;
    }
    ForwardingSink::OnError(error);
  }

 private:
  bool opened_ = false;
  bool spoke_ = false;
  std::optional<Error> held_;
};

// A failure before the answer began that another Space may not share: not
// the client's leaving, not a request too large for any Space.
bool anotherSpaceMayAnswer(const Error& e) {
  return !e.Is(ErrorKind::kCancelled) && !e.Is(ErrorKind::kTooLarge);
}

// One line when a Space in use is set aside; the chats that skip it while it
// is aside log nothing more.
// Out of line: ChatOverSpaces's frame waits as long as the answer streams.
[[gnu::noinline]] void logSetAside(const SpacePool& pool, size_t i,
                                   std::optional<std::chrono::seconds> aside, const Error& why) {
  if (!aside) return;
  base::Log("Space " + SpaceLabel(pool.Endpoint(i)) + " set aside for " +
            std::to_string(aside->count()) + "s: " + why.Message());
}

}  // namespace

Status ChatOverSpaces(SpacePool& pool, AnswerSink& sink, const runtime::CancelToken& cancel,
                      const SpaceCall& call) {
  std::vector<size_t> order = pool.Order();
  if (order.empty()) {
    return Error("the Space's API no longer matches: " + pool.MismatchReason(),
                 ErrorKind::kProtocol);
  }
  FailoverSink guard(sink);
  std::optional<Error> last;  // the latest Space's failure, while the chat moves on
  for (size_t i : order) {
    if (cancel.Cancelled()) break;
    Status st = call(pool.Endpoint(i), guard);
    if (!st) {
      last = st.error();
      if (!anotherSpaceMayAnswer(*last)) break;
      if (last->Kind() == ErrorKind::kRateLimit) {
        logSetAside(pool, i, pool.Refused(i, last->RetryAfter()), *last);
      } else if (!last->Is(ErrorKind::kInvalid)) {
        // A request that cannot be made there says nothing of its health.
        logSetAside(pool, i, pool.Failed(i), *last);
      }
      continue;
    }
    if (auto held = guard.TakeHeld()) {
      // A refusal before any text: the next Space may answer instead.
      logSetAside(pool, i, pool.Refused(i, held->RetryAfter()), *held);
      last = std::move(held);
      continue;
    }
    pool.Answered(i);
    return Status::Ok();
  }
  if (!last) last = Error("request cancelled", ErrorKind::kCancelled);
  // An answer already open ends the way answers end; else the caller answers.
  if (guard.Opened()) {
    sink.OnError(*last);
    return Status::Ok();
  }
  return *last;
}

}  // namespace tavrin::upstream
