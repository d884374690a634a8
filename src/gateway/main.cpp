// tavrin: an OpenAI-compatible gateway to a chat model served as a Gradio Space.
#include <string>
#include <vector>

#include "gateway/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavrin::gateway::Run(argc > 0 ? argv[0] : "tavrin", args);
}
