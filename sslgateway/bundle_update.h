#pragma once
// What the gateway adds to client updates: the digest of the server bundle
// the client holds (sent in the client-build reply, so the server can tell
// which bundle the client has), and a new bundle pushed by the server as the
// package "ipcAUMf4".
//
// A pushed bundle replaces the trust store of every later gateway start, so
// it is taken only from a connection whose server passed the allow-list
// check, only while client updates are accepted, only when it is nothing but
// PEM certificates (at least one, each readable) of at most 1 MiB, and it
// reaches the program's certs folder only by a rename. The running gateway
// keeps its list.
#include <string>

#include "foundation/md5.h"
#include "velox/client_update.h"

// The bundle of allowed servers in the user's certs folder.
std::string GatewayRootCertFile();
// MD5 of the file's bytes; the digest of empty input when it cannot be read.
TMDDigest GatewayBundleDigest(const std::string& bundleFile);

// The package name of a pushed bundle, compared in upper case.
bool IsServerBundleName(const std::string& name);
inline constexpr std::size_t kMaxPushedBundleSize = 1048576;

// The hand-over of a delivered "ipcAUMf4" file: installs it as
// ProgramDir + "/certs/" + GetAllServerCertsFileName(). The delivered file
// is deleted in every case.
ClientUpdateResult HandleServerBundleUpdate(const std::string& deliveredFile, const ClientUpdateConnection& connection);
