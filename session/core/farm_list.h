#pragma once
// The farm-list protocol without the window: the request, the reply read
// piece by piece up to its "EOF" line, the list text parsed into the farm's
// header and server rows, and the checks an address, port or domain of the
// list must pass before it is used.
//
// The reply comes unauthenticated from the network, so everything here is
// bounded: a piece (the bytes up to a CR), the number of lines and their
// total size. A reply past a limit is refused as a whole.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kFarmCommandV001C003 = "V001C003";  // list with a header line
inline constexpr const char* kFarmCommandV001C001 = "V001C001";  // older list form

struct FarmReplyLimits {
  size_t maxPieceLength = 16384;     // bytes of one piece, without its CR
  size_t maxLines = 4096;            // lines of one list
  size_t maxTotalBytes = 1u << 20;   // bytes of all lines of one list
};

// Text of a refused reply (a TCP error of the exchange).
inline constexpr const char* kTextFarmListTooLong = "Farm list too long.";

// Command + user name + CR LF.
std::string BuildFarmRequest(const std::string& command, const std::string& userName);

// The lines of one piece the way a string list takes a text: LF, CR LF and
// CR end a line, a break at the very end adds no empty line, an empty piece
// has no lines. A line feed that followed the previous CR thus gives an
// empty first line.
std::vector<std::string> SplitFarmPiece(std::string_view piece);

// The line holds "EOF" in any letter case, anywhere.
bool FarmLineHasEof(std::string_view line);

// What to do with the lines of a new piece, given the lines already held.
struct FarmPieceStep {
  size_t take = 0;       // leading lines of the piece that belong to the list
  bool eof = false;      // the last of them is the "EOF" line: the list is complete
  bool tooLong = false;  // taking them would pass a limit: refuse the reply
};
FarmPieceStep StepFarmPiece(size_t heldLines, size_t heldBytes, const std::vector<std::string>& pieceLines,
                            const FarmReplyLimits& limits);

// Sum of the line lengths.
size_t FarmLinesBytes(const std::vector<std::string>& lines);

enum class FarmReplyState { Open, Complete, TooLong };

struct FarmReply {
  std::vector<std::string> lines;
  FarmReplyState state = FarmReplyState::Open;
};

// A reply as the client receives it: pieces up to each CR, their lines up to
// the first "EOF" line. Bytes after the last CR are an unfinished piece
// (Open) unless they already pass the piece limit (TooLong).
FarmReply ReadFarmReply(std::string_view bytes, const FarmReplyLimits& limits = {});

// A stored list (a farm-list file): all its lines, Complete when one of
// them holds "EOF", Open otherwise. TooLong when a line or the list passes
// a limit.
FarmReply ReadFarmListText(std::string_view text, const FarmReplyLimits& limits = {});

// ---- parsing -------------------------------------------------------------------

struct FarmServerRow {
  std::string name;       // grid column 0
  std::string ip;         // 1
  std::string rdpPort;    // 2
  std::string veloxPort;  // 3
  std::string lbPort;     // 4: load-balancing port
};

struct FarmListInfo {
  // Line 0 held fields ("V001C003" only). Without it the farm fields are empty.
  bool hasHeader = false;
  // Checked values of the header: a value that fails its check is empty here
  // and named in warnings.
  std::string farmAddress, farmRdpPort, farmVeloxPort;
  std::string preferredServer, domain;
  std::vector<FarmServerRow> rows;  // "V001C003" only
  std::vector<std::string> warnings;
};

// Parses a received or stored list. Fields are split at single blanks (tabs
// are no separators); lines beginning with "#" or "EOF" and lines without a
// blank are skipped; a field a short line lacks is empty (nothing carries
// over from the line before). "V001C001" lists give neither header nor rows.
FarmListInfo ParseFarmList(const std::vector<std::string>& lines, const std::string& command);

// ---- checks ----------------------------------------------------------------------

// A host name (labels of letters, digits, "-" and "_", 1 to 63 bytes each, none
// beginning or ending with "-", at most 253 bytes, an optional final dot) or
// a dotted IPv4 address (four parts 0..255 without leading zeros). A name of
// digits and dots only must be such an address.
bool IsValidFarmHost(std::string_view host);

// Decimal digits only (no sign, blank or base prefix), value in
// minPort..maxPort.
bool ParseFarmPort(std::string_view text, int minPort, int maxPort, int& port);

// A domain the launcher may put on the remote-desktop command line: 1 to 255
// bytes, no control character, none of \ / : * ? " < > | and not beginning
// with "-".
bool IsValidFarmDomain(std::string_view domain);
