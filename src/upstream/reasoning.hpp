// The split of an assistant text (space_snapshot.hpp) into the model's
// reasoning and its answer. Pure functions: no state, no I/O, safe to
// call from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::upstream {

// The markers the split looks for (exact, case-sensitive) ...
inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";
// ... and, in any letter case, the phrase in the head of the Space's quoted
// thinking block ("> Thinking Process").
inline constexpr std::string_view kThinkingPhrase = "thinking process";
// The Space writes this between the quoted thinking block and the answer ...
inline constexpr std::string_view kAnswerDivider = "\n\n---\n\n";
// ... and this in its place while the answer has not started yet.
inline constexpr std::string_view kPendingDivider = "\n\n---\n*Generating response...*";

struct ReasoningSplit {
  std::string reasoning;  // empty when the text carried none
  std::string content;
};

// Splits an assistant text into reasoning and content. Two shapes of reasoning
// are recognised, tried in this order: the first "<think>"..."</think>" pair
// (an unclosed "<think>" makes the rest reasoning), and the Space's quoted
// thinking block: Markdown quote lines whose head mentions "thinking process"
// (any letter case), followed by "\n\n---\n\n" and the answer, or by
// "\n\n---\n*Generating response...*" while the answer is pending. Any other
// text is content, unchanged.
ReasoningSplit SeparateReasoningAndContent(std::string_view text);

// Turns a quoted thinking block (without its divider) into plain text: leading
// header lines (ones that mention "thinking process", lone ">" lines and blank
// lines) are dropped, one quote level ("> " or ">") is removed from every
// other line, and the result is trimmed.
std::string CleanGradioThought(std::string_view raw);

}  // namespace tavrin::upstream
