#pragma once
// The main window's own sections of the user ini ("Version", "OpenSSL",
// "Client Update", "Column widths"); the "dialog settings" section belongs to
// foundation/settings.h. ReadAllIniValues / WriteAllIniValues are members of
// the main window.
#include <cstdint>
#include <string>

#include "platform/ini_file.h"

class KxStringGrid;

// Crash marker of the certificate listing: raised and saved before the
// listing, lowered and saved after it; a run that dies inside leaves it
// raised. Each start raises a value above 0 by one; past 10 it falls to 0.
// GUI thread only.
extern uint8_t OpenSSLBugCounter;
// Whether the user is told about the OpenSSL fault (GUI thread only).
extern bool TellUserAboutOpenSSLBug;

// The counter as the next start sees it: the first two characters of the
// stored value as a number (anything else 0), raised by one when above 0,
// and 0 when that passes 10.
uint8_t NextOpenSSLBugCounter(const std::string& stored);

// "<grid name> Column width  <column, two digits at least>".
std::string ColumnWidthKey(const std::string& gridName, int column);

// One key per column the grid has now.
void WriteColumnWidths(platform::IniFile& ini, const std::string& gridName, const KxStringGrid& grid);
// A stored width above 10 is applied; anything else leaves the column alone.
void ReadColumnWidths(const platform::IniFile& ini, const std::string& gridName, KxStringGrid& grid);
