// The log of a call made for send_message(): the masked lines are kept for R
// to show as messages (on standard error, silenceable), and every raw line is
// read for what libstrophe 0.12.2 tells nowhere else (strophe_quirks): why a
// connection or a login failed.
#include <cctype>
#include <cstring>
#include <utility>

#include "mask.h"
#include "session_log.h"

namespace VOVAR {

namespace {

const char* const kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};

// A debug log of a huge call would otherwise grow without bound.
constexpr std::size_t kMaxLines = 5000;

// Replaces the content of every element that starts with `open` (up to its
// '>') and ends with `close`.
void mask_content(std::string& line, const char* open, const char* close) {
  std::size_t pos = 0;
  while ((pos = line.find(open, pos)) != std::string::npos) {
    const std::size_t gt = line.find('>', pos);
    if (gt == std::string::npos) {
      line.replace(pos, std::string::npos, "[masked]");
      return;
    }
    const std::size_t from = gt + 1;
    const std::size_t to = line.find(close, from);
    line.replace(from, (to == std::string::npos ? line.size() : to) - from, "[masked]");
    pos = from;
  }
}

// A slot's PUT URL may carry its credential as a query or as user and
// password: both are masked, the scheme, host and path are kept. The value
// runs from `from` to `to` (its closing quote, or the end of a cut line).
void mask_url(std::string& line, std::size_t from, std::size_t to) {
  const std::size_t scheme = line.find("://", from);
  std::size_t host = from;
  if (scheme != std::string::npos && scheme < to) {
    host = scheme + 3;
    std::size_t end = host;
    while (end < to && line[end] != '/' && line[end] != '?' && line[end] != '#') ++end;
    const std::size_t at = line.rfind('@', end - 1);
    if (end > host && at != std::string::npos && at >= host) {
      line.replace(host, at - host, "[masked]");
      to = to - (at - host) + std::strlen("[masked]");
    }
  }
  const std::size_t query = line.find('?', host);
  if (query != std::string::npos && query + 1 < to) {
    line.replace(query + 1, to - query - 1, "[masked]");
  }
}

// The url attribute of every <put> start tag, in either quote style.
void mask_put_urls(std::string& line) {
  std::size_t pos = 0;
  while ((pos = line.find("<put", pos)) != std::string::npos) {
    std::size_t i = pos + 4;
    pos = i;
    if (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) continue;
    for (;;) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i >= line.size() || line[i] == '>' || line[i] == '/') break;
      const std::size_t name = i;
      while (i < line.size() && line[i] != '=' && line[i] != '>' &&
             !std::isspace(static_cast<unsigned char>(line[i]))) {
        ++i;
      }
      const bool url = line.compare(name, i - name, "url") == 0;
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i >= line.size() || line[i] != '=') break;
      ++i;
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i >= line.size() || (line[i] != '"' && line[i] != '\'')) break;
      const char quote = line[i];
      const std::size_t from = i + 1;
      std::size_t to = line.find(quote, from);
      if (to == std::string::npos) to = line.size();
      if (url) {
        const std::size_t before = line.size();
        mask_url(line, from, to);
        to = to + line.size() - before;
      }
      i = to + 1;
    }
    pos = i;
  }
}

// A room's password travels in the join presence, and an upload slot's
// credentials in its headers and its PUT URL, outside the login's
// namespaces: they are masked here like the login. The GET URL is not: it
// goes to the recipients anyway.
std::string mask_other_credentials(std::string line) {
  if (line.find("http://jabber.org/protocol/muc") != std::string::npos) {
    mask_content(line, "<password", "</password>");
  }
  if (line.find("urn:xmpp:http:upload:0") != std::string::npos) {
    mask_content(line, "<header", "</header>");
    mask_put_urls(line);
  }
  return line;
}

}  // namespace

std::string mask_log_line(const std::string& message) {
  return mask_other_credentials(mask_credentials(message));
}

namespace {

// "area LEVEL masked-text", as both sinks show a line.
std::string log_line(xmpp_log_level_t level, const char* area, const std::string& text) {
  return std::string(area ? area : "") + " " + kLevelNames[level] + " " + text;
}

}  // namespace

ConsoleLog::ConsoleLog(xmpp_log_level_t threshold, ConsoleWriter write)
    : logger_{&ConsoleLog::handle, this}, threshold_(threshold), write_(std::move(write)) {}

// Nothing may be thrown into the library: what a sink throws is kept for the
// session, or dropped when the session gave it nowhere to keep it.
void ConsoleLog::handle(void* self, xmpp_log_level_t level, const char* area,
                        const char* msg) {
  auto* log = static_cast<ConsoleLog*>(self);
  guarded(log->errors_, 0, [&] {
    if (level < log->threshold_ || level > XMPP_LEVEL_ERROR || !log->write_) return 0;
    log->write_(log_line(level, area, mask_credentials(msg ? msg : "")));
    return 0;
  });
}

SessionLog::SessionLog(xmpp_log_level_t threshold)
    : logger_{&SessionLog::handle, this}, threshold_(threshold) {}

void SessionLog::handle(void* self, xmpp_log_level_t level, const char* area,
                        const char* msg) {
  auto* log = static_cast<SessionLog*>(self);
  guarded(log->errors_, 0, [&] {
    const std::string text = msg ? msg : "";
    if (log->observed_) observe_line(area ? area : "", text, *log->observed_);
    if (level < log->threshold_ || level > XMPP_LEVEL_ERROR) return 0;
    if (log->lines_.size() >= kMaxLines) {
      ++log->dropped_;
      return 0;
    }
    log->lines_.push_back(log_line(level, area, mask_log_line(text)));
    return 0;
  });
}

}  // namespace VOVAR
