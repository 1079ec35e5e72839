/*
 * Builds a print job's argument vector and its log text, turns a delete request's result code into
 * text, and cuts a path down to its file name. Each function stands alone, with no shared state.
 */
#include "session/core/work_timer.h"

#include "foundation/trash.h"
#include "foundation/utils.h"

std::vector<std::string> LprArguments(const std::string& program, const std::string& device,
                                      const std::string& file) {
  return {program, "-P", device, file};
}

std::string LprCommandText(const std::string& device, const std::string& file) {
  return "lpr -P \"" + device + "\" \"" + file + "\"";
}

std::string DeleteResultText(int32_t code) {
  // A positive code gives the system text alone. A code that matches none of the four constants
  // gives "Unexpected failure", and every non-positive code gets its number added in brackets.
  if (code > 0) return OsErrorText(static_cast<uint32_t>(code));
  std::string text;
  switch (code) {
    case kTrashFileMissing: text = "File does not exist"; break;
    case kTrashNoFolder: text = "Trash folder does not exist"; break;
    case kTrashInvalidFolder: text = "Trash folder is invalid"; break;
    case kTrashMoveFailed: text = "Can not move to Trash"; break;
    default: text = "Unexpected failure"; break;
  }
  return text + " [" + std::to_string(code) + "]";
}

std::string FileNamePart(const std::string& path) {
  // A path without "/" is returned whole; one ending in "/" gives "".
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
