#pragma once
// Environment questions. The process environment answers first; a snapshot of
// the shell's variables, taken once at start-up by running "sh -c set",
// answers second. On top of the lookups: the expanders for connection-file
// arguments (%NAME% and &XX) and for paths the server sends (%tag%).
//
// All texts are UTF-8 bytes; names are compared with the snapshot after
// upper-casing ASCII letters only. Everything here is safe to call from any
// thread; the start-up code should take the snapshot before other threads
// exist so that no reader ever has to wait for the shell.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"

// --- snapshot ------------------------------------------------------------------

// Runs "sh -c set", waits at most 20 x 50 ms, terminates a shell still running
// and keeps its output. Started at most twice in a run; a third request only
// adds the note "GALLENV: 2". Never throws; problems go to EnvSnapshotNotes().
void SnapshotEnvironment();
// The same on a thread of its own: every reader of the snapshot waits for
// it, and FreeEnvSnapshot waits for the thread.
void StartEnvironmentSnapshot();

// Value of the first snapshot entry whose name equals `name` (ASCII case
// ignored), with the shell's quoting removed; "" when there is none.
std::string GetSnapshotEnvVar(const std::string& name);
// Number of snapshot entries (0 without a snapshot).
int32_t GetSnapshotCount();
// Name of entry `index` (1-based); "" when the entry has no "=" or begins
// with one, or when index is out of range.
std::string GetSnapshotName(int32_t index);
// Value of entry `index` (1-based), unquoted; "" when the entry has no "=" or
// index is out of range.
std::string GetSnapshotValue(int32_t index);

// The entries as the shell printed them (NAME=value, quoting kept). A value
// the shell printed over several lines (a quoted line break) stays one entry.
std::vector<std::string> EnvSnapshotLines();
// Whether a snapshot list exists (an empty one counts).
bool HasEnvSnapshot();
// The snapshot's own diagnostics as message lines (time, "|E|"/"|W|", text).
std::vector<std::string> EnvSnapshotNotes();
// How many times the shell was started (0 to 2).
uint8_t EnvSnapshotRuns();
// Drops the snapshot and its notes (at exit); the counter stays.
void FreeEnvSnapshot();

// Removes the quoting of a value as "set" prints it: '...' (with '\'' or
// '"'"' for an embedded quote, as dash and bash do), "...", $'...' and
// backslash escapes. A plain value comes back unchanged.
std::string UnquoteShellValue(const std::string& value);

// --- process environment ------------------------------------------------------

// A process variable by exact, case-sensitive name; "" when missing.
std::string GetProcessEnvVar(const std::string& name);
// The process environment as (name, value) pairs in the order it lists them.
std::vector<std::pair<std::string, std::string>> GetProcessEnvEntries();

// --- expanders -------------------------------------------------------------------

// Connection-file and farm-list arguments (the user's own input): %NAME% is
// replaced by the value from the process environment, else the snapshot
// (ASCII case ignored); & and two upper-case hex digits becomes that byte
// (00 gives nothing); any other & is removed with up to two following
// characters. Never fails: on an error the input comes back unchanged.
std::string ExpandVariables(const std::string& text);

// Paths sent by the server: %% is removed; %ipcPrintFileFolder% becomes the
// home folder + "/" + the print-files folder name; %<ipcHomeFolder>% the home
// folder; any other %name% the snapshot's value (or nothing). At most 20
// tokens are handled. This is an expansion only: the caller must confine the
// result to the folders its feature allows before using it.
std::string ExpandServerPath(const std::string& path);

// --- identity and folders ---------------------------------------------------------

// "USER", else the snapshot's "USER", else the system's name for the user id
// (never empty: it keys the password scrambler).
std::string GetLoginName();
// "HOSTNAME", else the snapshot's "HOSTNAME", else the system's host name.
std::string GetHostName();
// "HOSTTYPE", else the snapshot's "HOSTTYPE".
std::string GetEnvHostType();
// "HOME", else the snapshot's "HOME"; no trailing "/" is added.
std::string GetHomeDir();
// The same as GetHomeDir (the connection-file reader's entry point).
std::string GetUserHomeDir();

// --- test seams ---------------------------------------------------------------------

using EnvEntries = std::vector<std::pair<std::string, std::string>>;
// Lookups read these entries instead of the real environment; nullopt
// restores the real one.
void SetProcessEnvForTests(std::optional<EnvEntries> entries);
// Installs a snapshot as if the shell had printed `text` (counts as one run).
void SetEnvSnapshotTextForTests(const std::string& text);
// No snapshot, no notes, counter at 0.
void ResetEnvSnapshotForTests();
// The child SnapshotEnvironment starts; nullopt restores "sh -c set".
void SetSnapshotCommandForTests(std::optional<platform::ChildOptions> options);
