// A ResponseWriter that records what a handler sends, for unit tests.
#pragma once

#include <string>
#include <vector>

#include "platform/http.hpp"

namespace tavrin::testsupport {

class RecordingWriter : public platform::ResponseWriter, public platform::Flusher {
 public:
  explicit RecordingWriter(bool canFlush = true) : canFlush_(canFlush) {}

  platform::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }
  platform::Flusher* GetFlusher() override { return canFlush_ ? this : nullptr; }
  void Flush() override { flushedAt.push_back(body.size()); }

  platform::Headers headers;
  int status = 0;
  std::string body;
  std::vector<size_t> flushedAt;  // body length at each flush

 private:
  bool canFlush_;
};

}  // namespace tavrin::testsupport
