#include "http_server/response_writer.hpp"

#include <cstdio>
#include <ctime>

#include "base/log.hpp"
#include "http_server/status_text.hpp"

namespace tavrin::http_server {
namespace {

// An answer up to this size is held back until the handler returns so it goes
// out whole with a Content-Length; a bigger one streams chunked instead of
// piling up in memory.
constexpr size_t kBufferBeforeChunking = 64 << 10;

// True when the comma-separated header value holds token, letter case aside.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (base::EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// "HTTP/1.1 200 OK\r\n"; a status without a text of its own reads
// "status code N".
void appendStatusLine(std::string& out, int version, int status) {
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  if (std::string_view reason = StatusText(status); !reason.empty()) {
    out += reason;
  } else {
    out += "status code ";
    out += std::to_string(status);
  }
  out += "\r\n";
}

// "name: value\r\n"; a name that is no token is left out, and a line break
// inside a value becomes a blank, so no handler can smuggle in a header of
// its own.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (!base::IsToken(name)) return;
  out += name;
  out += ": ";
  for (size_t at = 0; at < value.size();) {
    size_t stop = at;
    while (stop < value.size() && value[stop] != '\r' && value[stop] != '\n') ++stop;
    out.append(value.data() + at, stop - at);
    if (stop < value.size()) out += ' ';
    at = stop + 1;
  }
  out += "\r\n";
}

}  // namespace

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The text changes once a second; each thread keeps the last one it made
  // (gmtime_r takes glibc's time-zone lock, which every answer would share).
  thread_local std::time_t madeFor = -1;
  thread_local char out[40];
  std::time_t now = std::time(nullptr);
  if (now != madeFor) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    madeFor = now;
  }
  return out;
}

ConnectionResponseWriter::ConnectionResponseWriter(ConnectionStream& stream, bool head, int version,
                                                   bool clientKeepAlive,
                                                   runtime::CancelSource* cancel)
    : stream_(stream),
      cancel_(cancel),
      head_(head),
      version_(version),
      closeAfter_(!clientKeepAlive) {}

void ConnectionResponseWriter::WriteHeader(int status) {
  if (status_ != 0) {
    base::Log("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 100 || status > 999) {
    base::Log("http: invalid WriteHeader code " + std::to_string(status));
    status = 500;
  }
  status_ = status;
}

void ConnectionResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowedForStatus(status_) || failed_ || data.empty()) return;
  if (head_) {
    headBytes_ += data.size();
    return;
  }
  buf_.append(data);
  // Within a burst the room is kept for the writes that follow.
  if (buf_.size() >= kBufferBeforeChunking) sendBuffered();
}

void ConnectionResponseWriter::Flush() {
  sendBuffered();
  std::string().swap(buf_);
}

void ConnectionResponseWriter::sendBuffered() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return;
  std::string head;
  if (!headerSent_) head = header(false);
  send(head, false);
}

bool ConnectionResponseWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (!failed_) {
    std::string head;
    if (!headerSent_) head = header(true);
    send(head, true);
  }
  return !failed_ && !closeAfter_;
}

// How the body goes out (see header): the length, the chunked coding and
// the connection's fate.
ConnectionResponseWriter::Framing ConnectionResponseWriter::framing(bool whole) {
  Framing f;
  if (!bodyAllowedForStatus(status_)) {
    f.dropLength = true;
  } else if (head_) {
    // A HEAD answer may state the length its GET would have; without one
    // from the handler it is the length the handler wrote.
    if (whole && !headers_.Has("Content-Length") && headBytes_ > 0) {
      f.length = std::to_string(headBytes_);
    }
  } else if (whole) {
    f.dropLength = true;
    f.length = std::to_string(buf_.size());
  } else {
    // The server frames a streamed body itself; a length the handler
    // guessed in advance could only disagree with what it writes.
    f.dropLength = true;
    if (version_ >= 11) {
      chunked_ = true;
      f.coding = "chunked";
    } else {
      closeAfter_ = true;
    }
  }
  if (hasToken(headers_.Get("Connection"), "close")) closeAfter_ = true;
  if (closeAfter_) {
    f.connection = "close";
  } else if (version_ < 11) {
    f.connection = "keep-alive";
  }
  return f;
}

// The status line and header block; whole tells whether the body is known in
// full (Content-Length) or will stream (chunked on HTTP/1.1, else until the
// connection closes).
std::string ConnectionResponseWriter::header(bool whole) {
  headerSent_ = true;
  // The handler's fields go out in their order, less those the framing
  // decides; what it decides follows them: the length, the chunked coding,
  // the connection's fate and the date, in that order.
  const bool withDate = !headers_.Has("Date");
  const Framing f = framing(whole);
  const bool dropConnection = !f.connection.empty();

  std::string out;
  out.reserve(256);
  appendStatusLine(out, version_, status_);
  for (const auto& [name, value] : headers_.Fields()) {
    if (base::EqualFold(name, "Transfer-Encoding") ||
        (f.dropLength && base::EqualFold(name, "Content-Length")) ||
        (dropConnection && base::EqualFold(name, "Connection"))) {
      continue;
    }
    appendField(out, name, value);
  }
  if (!f.length.empty()) appendField(out, "Content-Length", f.length);
  if (!f.coding.empty()) appendField(out, "Transfer-Encoding", f.coding);
  if (!f.connection.empty()) appendField(out, "Connection", f.connection);
  if (withDate) appendField(out, "Date", HttpDate());
  out += "\r\n";
  // Still read (the access log, the request id) while a stream lasts.
  headers_.ShrinkToFit();
  return out;
}

// Puts head and the buffered body on the wire in one write; last ends a
// chunked body.
void ConnectionResponseWriter::send(const std::string& head, bool last) {
  char size[32] = "";
  std::string_view frame, trailer;
  if (chunked_ && !buf_.empty()) {
    int n = std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
    frame = std::string_view(size, static_cast<size_t>(n));
    trailer = last ? "\r\n0\r\n\r\n" : "\r\n";
  } else if (chunked_ && last) {
    trailer = "0\r\n\r\n";
  }
  if (head.empty() && buf_.empty() && trailer.empty()) return;
  if (!stream_.WriteAll({head, frame, buf_, trailer})) {
    // The answer can no longer reach the client: the work behind it stops.
    failed_ = true;
    closeAfter_ = true;
    if (cancel_ != nullptr) cancel_->Cancel();
  }
  buf_.clear();
}

}  // namespace tavrin::http_server
