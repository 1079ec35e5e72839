/*
 * Builds the farm-list request and turns reply bytes into bounded lines, then into a header and
 * server rows. ReadFarmReply cuts the received bytes at each CR, splits every piece with
 * SplitFarmPiece and lets StepFarmPiece decide how many of its lines join the list, stopping at
 * the first line holding "EOF". ReadFarmListText reads a stored list straight through instead.
 * ParseFarmList splits those lines into fields and passes the header's address, ports and domain
 * through IsValidFarmHost, ParseFarmPort and IsValidFarmDomain, keeping a failed value only as a
 * warning.
 */
#include "session/core/farm_list.h"

#include <algorithm>
#include <cstdint>

#include "foundation/utils.h"

std::string BuildFarmRequest(const std::string& command, const std::string& userName) {
  return command + userName + "\r\n";
}

// Scans to the next LF or CR, stores the text before it, then steps past a CR LF pair as one
// break. The loop ends once start reaches the size, so a final break adds no empty line:
// "a\r\nb\n" gives "a" and "b", while "\nx" gives "" and "x".
std::vector<std::string> SplitFarmPiece(std::string_view piece) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < piece.size()) {
    size_t end = start;
    while (end < piece.size() && piece[end] != '\n' && piece[end] != '\r') ++end;
    lines.emplace_back(piece.substr(start, end - start));
    if (end < piece.size() && piece[end] == '\r' && end + 1 < piece.size() && piece[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

bool FarmLineHasEof(std::string_view line) {
  for (size_t i = 0; i + 3 <= line.size(); ++i) {
    // OR with 0x20 turns an ASCII upper-case letter into its lower-case form and leaves a
    // lower-case one as it is, so "Eof", "EOF" and "GEOFF" all match.
    if ((line[i] | 0x20) == 'e' && (line[i + 1] | 0x20) == 'o' && (line[i + 2] | 0x20) == 'f') return true;
  }
  return false;
}

size_t FarmLinesBytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

FarmPieceStep StepFarmPiece(size_t heldLines, size_t heldBytes, const std::vector<std::string>& pieceLines,
                            const FarmReplyLimits& limits) {
  FarmPieceStep step;
  size_t lines = heldLines;
  size_t bytes = heldBytes;
  for (const auto& line : pieceLines) {
    // Counts rise before the check, so a line that would be line maxLines+1, or push the bytes
    // past maxTotalBytes, refuses the whole reply; take goes back to 0 so no line of this piece is
    // kept.
    ++lines;
    bytes += line.size();
    if (lines > limits.maxLines || bytes > limits.maxTotalBytes) {
      step.take = 0;
      step.eof = false;
      step.tooLong = true;
      return step;
    }
    ++step.take;
    if (FarmLineHasEof(line)) {
      step.eof = true;
      // Lines after the EOF line in the same piece are not taken.
      break;
    }
  }
  return step;
}

FarmReply ReadFarmReply(std::string_view bytes, const FarmReplyLimits& limits) {
  FarmReply reply;
  size_t heldBytes = 0;
  size_t start = 0;
  for (;;) {
    // Each CR closes a piece, and the LF of a CR LF pair starts the next one. Bytes
    // "a\rb\r\nEOF\r" give the pieces "a", "b" and "\nEOF", so the lines a, b, "" and EOF and the
    // state Complete; the empty line counts toward maxLines.
    const size_t cr = bytes.find('\r', start);
    if (cr == std::string_view::npos) {
      // Trailing bytes without a CR are left unread and only their length is checked, so an
      // endless piece is refused before its CR arrives.
      if (bytes.size() - start > limits.maxPieceLength) reply.state = FarmReplyState::TooLong;
      return reply;
    }
    const std::string_view piece = bytes.substr(start, cr - start);
    start = cr + 1;
    if (piece.size() > limits.maxPieceLength) {
      reply.state = FarmReplyState::TooLong;
      return reply;
    }
    const auto pieceLines = SplitFarmPiece(piece);
    // reply.lines.size() and heldBytes carry the totals of earlier pieces, so the limits hold for
    // the whole list, not per piece.
    const FarmPieceStep step = StepFarmPiece(reply.lines.size(), heldBytes, pieceLines, limits);
    if (step.tooLong) {
      reply.state = FarmReplyState::TooLong;
      return reply;
    }
    for (size_t i = 0; i < step.take; ++i) {
      heldBytes += pieceLines[i].size();
      reply.lines.push_back(pieceLines[i]);
    }
    if (step.eof) {
      reply.state = FarmReplyState::Complete;
      return reply;
    }
  }
}

FarmReply ReadFarmListText(std::string_view text, const FarmReplyLimits& limits) {
  FarmReply reply;
  size_t heldBytes = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    const std::string_view line = text.substr(start, end - start);
    // Here each line is checked against maxPieceLength itself, and any single CR or LF ends a
    // line.
    if (line.size() > limits.maxPieceLength || reply.lines.size() + 1 > limits.maxLines ||
        heldBytes + line.size() > limits.maxTotalBytes) {
      reply.state = FarmReplyState::TooLong;
      return reply;
    }
    heldBytes += line.size();
    reply.lines.emplace_back(line);
    // A stored list is read to its end: a server named like "GEOFF" must not
    // hide the rows after it.
    if (FarmLineHasEof(line)) reply.state = FarmReplyState::Complete;
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return reply;
}

namespace {

// Splits with every field cleared first, so a short line leaves the missing
// fields empty instead of the values of the line before.
bool SplitFresh(const std::string& line, std::string (&f)[6]) {
  for (auto& x : f) x.clear();
  return SplitLineSixFields(line, f[0], f[1], f[2], f[3], f[4], f[5]);
}

std::string CheckedPort(const std::string& text, int minPort, const char* what, std::vector<std::string>& warnings) {
  // An empty field is no value and gives no warning. A valid one is rewritten from its number, so
  // "0080" is stored as "80".
  if (text.empty()) return {};
  int port = 0;
  if (ParseFarmPort(text, minPort, 65535, port)) return std::to_string(port);
  warnings.push_back(std::string("Farm list: ") + what + " is not a valid port: " + text);
  return {};
}

}  // namespace

FarmListInfo ParseFarmList(const std::vector<std::string>& lines, const std::string& command) {
  FarmListInfo info;
  // Any other command, V001C001 included, gives an info with no header, rows or warnings.
  if (command != kFarmCommandV001C003 || lines.empty()) return info;
  std::string f[6];
  if (SplitFresh(lines[0], f)) {
    info.hasHeader = true;
    if (!f[0].empty()) {
      if (IsValidFarmHost(f[0]))
        info.farmAddress = f[0];
      else
        info.warnings.push_back("Farm list: farm address is not a valid host: " + f[0]);
    }
    info.farmRdpPort = CheckedPort(f[1], 1, "RDP port", info.warnings);
    // A Velox port "0" says the farm offers no Velox.
    info.farmVeloxPort = CheckedPort(f[2], 0, "Velox port", info.warnings);
    info.preferredServer = f[3];
    if (!f[4].empty()) {
      if (IsValidFarmDomain(f[4]))
        info.domain = f[4];
      else
        info.warnings.push_back("Farm list: domain is not valid: " + f[4]);
    }
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!SplitFresh(lines[i], f)) continue;
    // Field 4 becomes the name and fields 0 to 3 the IP, RDP, Velox and load-balancing ports; row
    // values are stored without any check.
    info.rows.push_back(FarmServerRow{f[4], f[0], f[1], f[2], f[3]});
  }
  return info;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDottedIpv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    const size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

}  // namespace

bool IsValidFarmHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  if (std::all_of(host.begin(), host.end(), [](char c) { return IsDigit(c) || c == '.'; })) {
    return IsDottedIpv4(host);
  }
  size_t start = 0;
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

bool ParseFarmPort(std::string_view text, int minPort, int maxPort, int& port) {
  if (text.empty() || text.size() > 10) return false;
  int64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value < minPort || value > maxPort) return false;
  port = static_cast<int>(value);
  return true;
}

bool IsValidFarmDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 255 || domain.front() == '-') return false;
  for (unsigned char c : domain) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}
