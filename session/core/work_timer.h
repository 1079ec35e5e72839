#pragma once
// Parts of the work timer that do not need the window: the print job's
// arguments and the delete request's result texts. The tick itself is
// Tform_XClient::Timer_GetMeAnUpdateLoggingTimer (session/work_timer.cpp).
#include <cstdint>
#include <string>
#include <vector>

// The argument vector of one print job: program, "-P", device, file. The
// device and the file are arguments of their own, never a shell line.
std::vector<std::string> LprArguments(const std::string& program, const std::string& device,
                                      const std::string& file);
// The print job as the log shows it: lpr -P "device" "file".
std::string LprCommandText(const std::string& device, const std::string& file);

// A result code of the delete request as text: the system's error text for
// a positive code, else what the Trash service's code means, with the code.
std::string DeleteResultText(int32_t code);

// The name part of a path (after the last "/").
std::string FileNamePart(const std::string& path);
