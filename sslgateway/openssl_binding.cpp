/*
 * Opens libcrypto and libssl at run time, fills the ossl entry-point variables from them,
 * initialises and seeds the library, and keeps a status text that other threads read. LoadLock
 * serialises loading, the two handles and the installed flag. TextLock guards the file names, the
 * missing names, the status and the base names; it is taken inside LoadLock and never around it.
 * Opened libraries are kept in a process-wide map by file name, so an unload only forgets the
 * handles and the next load gets the same library back.
 */
#include "sslgateway/openssl_binding.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "foundation/log.h"

namespace ossl {
// Defines one null function pointer for each E row of the table and of the extras; N rows get no
// variable at all.
#define KX_OPENSSL_DEFINE(name, symbol, lib, need) decltype(&::symbol) name = nullptr;
#define KX_OPENSSL_SKIP(name, lib, why)
KX_OPENSSL_TABLE(KX_OPENSSL_DEFINE, KX_OPENSSL_SKIP)
KX_OPENSSL_EXTRA(KX_OPENSSL_DEFINE)
#undef KX_OPENSSL_DEFINE
#undef KX_OPENSSL_SKIP
}  // namespace ossl

namespace {

enum Lib { Ssl, Crypto };
enum Need { Required, Optional };

// Loading, the handles and the loaded flag: one load at a time.
std::mutex& LoadLock() {
  static std::mutex m;
  return m;
}
platform::DynamicLibrary* g_cryptoHandle = nullptr;  // under LoadLock
platform::DynamicLibrary* g_sslHandle = nullptr;     // under LoadLock
bool g_callbacksInstalled = false;                   // under LoadLock
// Atomic so that SslLoaded reads it without LoadLock; it is written only under LoadLock.
std::atomic<bool> g_loaded{false};

// Texts that other threads read.
struct BindingTexts {
  std::string cryptoFileName;
  std::string sslFileName;
  std::vector<std::string> failed;
  std::string status;
  // Copied out by each load under TextLock, so a changed base name takes effect at the next
  // library open.
  std::string cryptoBase = "libcrypto";
  std::string sslBase = "libssl";
};
std::mutex& TextLock() {
  static std::mutex m;
  return m;
}
// Never destroyed: gateway connections load the library and read its
// status until the program's way out has stopped them.
BindingTexts& Texts() {
  static auto* t = new BindingTexts;
  return *t;
}

// Every library ever opened, by file name. Never closed: unmapping the
// library while its own exit handlers are registered is not safe, and a
// reload must find the same one. Allocated once and kept for the process.
std::mutex& OpenLibrariesLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, platform::DynamicLibrary*>& OpenLibraries() {
  static auto* libraries = new std::map<std::string, platform::DynamicLibrary*>();
  return *libraries;
}

platform::DynamicLibrary* OpenKept(const std::string& fileName) {
  std::lock_guard<std::mutex> g(OpenLibrariesLock());
  auto& libraries = OpenLibraries();
  auto it = libraries.find(fileName);
  if (it != libraries.end()) return it->second;
  // On a failed Open the unique_ptr deletes the object and nothing is recorded, so a later call
  // tries the file again. Only a successful open is released into the map.
  auto library = std::make_unique<platform::DynamicLibrary>();
  if (!library->Open(fileName)) return nullptr;
  platform::DynamicLibrary* kept = library.release();
  libraries[fileName] = kept;
  return kept;
}

// Entry points change only when the library changes; writing the same
// value again would race with threads calling through the variable.
template <typename F>
void Lookup(F& variable, const char* name, const char* symbol, Lib lib, Need need,
            std::vector<std::string>& failed) {
  // A missing handle yields a null address, so every name of that library becomes null and, if
  // required, is listed as failed.
  platform::DynamicLibrary* library = lib == Ssl ? g_sslHandle : g_cryptoHandle;
  void* address = library ? library->Symbol(symbol) : nullptr;
  if (!address && need == Required) failed.emplace_back(name);
  F value = reinterpret_cast<F>(address);
  if (variable != value) variable = value;
}

void LookupAll(std::vector<std::string>& failed) {
#define KX_OPENSSL_LOOKUP(name, symbol, lib, need) Lookup(ossl::name, #name, #symbol, lib, need, failed);
#define KX_OPENSSL_SKIP(name, lib, why)
  KX_OPENSSL_TABLE(KX_OPENSSL_LOOKUP, KX_OPENSSL_SKIP)
  KX_OPENSSL_EXTRA(KX_OPENSSL_LOOKUP)
#undef KX_OPENSSL_LOOKUP
#undef KX_OPENSSL_SKIP
}

std::string VersionText() {
  // OpenSSL_version is null before a load or after a failed lookup; the result is then the empty
  // string.
  const char* text = ossl::SSLeay_version ? ossl::SSLeay_version(OPENSSL_VERSION) : nullptr;
  return text ? text : "";
}

// The process's general generator, never seeded from the clock.
int NextPseudoRandomByte() {
  static std::mutex m;
  static std::mt19937 generator;
  std::lock_guard<std::mutex> g(m);
  // Only the low eight bits of each 32-bit draw are used. The mutex keeps concurrent seeding
  // passes from interleaving the generator's state.
  return static_cast<int>(generator() & 0xFF);
}

}  // namespace

const std::vector<SslEntryPoint>& SslEntryPointTable() {
  static const std::vector<SslEntryPoint> table = [] {
    std::vector<SslEntryPoint> t;
// Each macro turns a row into strings with the # operator. The lambda runs once, on the first
// call, and the static keeps the vector for the process.
#define KX_OPENSSL_ROW(name, symbol, lib, need) t.push_back({#name, #symbol, lib == Ssl, need == Required, false});
#define KX_OPENSSL_NONE(name, lib, why) t.push_back({#name, "", lib == Ssl, false, false});
#define KX_OPENSSL_EXTRA_ROW(name, symbol, lib, need) t.push_back({#name, #symbol, lib == Ssl, need == Required, true});
    KX_OPENSSL_TABLE(KX_OPENSSL_ROW, KX_OPENSSL_NONE)
    KX_OPENSSL_EXTRA(KX_OPENSSL_EXTRA_ROW)
#undef KX_OPENSSL_ROW
#undef KX_OPENSSL_NONE
#undef KX_OPENSSL_EXTRA_ROW
    return t;
  }();
  return table;
}

std::string CryptoLibFileName() {
  std::lock_guard<std::mutex> g(TextLock());
  return Texts().cryptoFileName;
}

std::string SslLibFileName() {
  std::lock_guard<std::mutex> g(TextLock());
  return Texts().sslFileName;
}

std::vector<std::string> SslFailedProcNames() {
  std::lock_guard<std::mutex> g(TextLock());
  return Texts().failed;
}

std::string SslLoadStatus() {
  std::lock_guard<std::mutex> g(TextLock());
  return Texts().status;
}

bool SslLoaded() { return g_loaded.load(); }

void AppendSslLoadStatus(const std::string& line) {
  std::lock_guard<std::mutex> g(TextLock());
  AppendMsgLine(Texts().status, line);
}

void SslSetAppData(SSL* ssl, void* data) {
  if (ssl && ossl::SSL_set_ex_data) ossl::SSL_set_ex_data(ssl, 0, data);
}

void* SslGetAppData(SSL* ssl) { return ssl && ossl::SSL_get_ex_data ? ossl::SSL_get_ex_data(ssl, 0) : nullptr; }

// Never destroyed: a gateway connection may load the library.
const std::vector<std::string>& SslLibrarySuffixes() {
  // The suffix order decides the file: "libssl" becomes "libssl.so.3" first, and "libssl.so" only
  // when that does not open.
  static const auto* suffixes = new std::vector<std::string>{".3", ""};
  return *suffixes;
}

void LoadLibraryWithVersions(const std::string& name, const std::vector<std::string>& suffixes,
                             std::string& fileName, platform::DynamicLibrary*& handle) {
  handle = nullptr;
  for (const std::string& suffix : suffixes) {
    // fileName keeps the last name tried, so after two failures it holds "<name>.so".
    fileName = name + ".so" + suffix;
    handle = OpenKept(fileName);
    if (handle) break;
  }
}

namespace {

// LoadOpenSSL with LoadLock held.
bool LoadOpenSSLLocked(std::string& cryptoFileName, std::string& sslFileName) {
  cryptoFileName.clear();
  sslFileName.clear();
  std::string cryptoBase, sslBase;
  {
    std::lock_guard<std::mutex> g(TextLock());
    // Cleared first, so SslFailedProcNames reports only this load's missing names. The base names
    // are copied out so that TextLock is not held while files are opened.
    Texts().failed.clear();
    cryptoBase = Texts().cryptoBase;
    sslBase = Texts().sslBase;
  }
  // A handle left from an earlier load is kept, and its file name stays empty in the output.
  if (!g_cryptoHandle) LoadLibraryWithVersions(cryptoBase, SslLibrarySuffixes(), cryptoFileName, g_cryptoHandle);
  if (!g_sslHandle) LoadLibraryWithVersions(sslBase, SslLibrarySuffixes(), sslFileName, g_sslHandle);
  // On failure here the table is not looked up, so the ossl variables keep their earlier values.
  if (!g_cryptoHandle || !g_sslHandle) return false;

  std::vector<std::string> failed;
  LookupAll(failed);
  if (!failed.empty()) {
    std::lock_guard<std::mutex> g(TextLock());
    Texts().failed = std::move(failed);
    return false;
  }
  // Both set-up names point at OPENSSL_init_ssl, and the add-all names point at
  // OPENSSL_init_crypto, so the option bits alone select what each call initialises.
  ossl::SSL_load_error_strings(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ossl::SSL_library_init(0, nullptr);
  // The three optional names are tried in this order and only the first one found is called; the
  // last of them also adds the load-config bit.
  if (ossl::OpenSSL_add_all_algorithms)
    ossl::OpenSSL_add_all_algorithms(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  else if (ossl::OpenSSL_add_all_algorithms_noconf)
    ossl::OpenSSL_add_all_algorithms_noconf(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  else if (ossl::OpenSSL_add_all_algorithms_conf)
    ossl::OpenSSL_add_all_algorithms_conf(
        OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG, nullptr);
  ossl::OpenSSL_add_all_ciphers(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
  ossl::OpenSSL_add_all_digests(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  return true;
}

int SeedLocked() {
  if (!g_cryptoHandle || !g_sslHandle || !ossl::RAND_seed || !ossl::RAND_status) return -1;
  // The counter is the number of passes plus one. If the status is good after the first pass, the
  // result is 2. If the status never becomes good, the loop stops after 99 passes with 100.
  int counter = 1;
  unsigned char buffer[1024];
  do {
    // Each pass fills all 1024 bytes from the process generator before handing them to RAND_seed.
    for (unsigned char& b : buffer) b = static_cast<unsigned char>(NextPseudoRandomByte());
    ossl::RAND_seed(buffer, sizeof buffer);
    ++counter;
  } while (counter < 100 && ossl::RAND_status() != 1);
  return counter;
}

void SetStatus(const std::string& status) {
  std::lock_guard<std::mutex> g(TextLock());
  Texts().status = status;
}

void UnloadLocked(std::string& trace) {
  trace = "Unload SSL:";
  // Steps 1 to 5 were the library's clean-up calls; OpenSSL 3 cleans up at
  // process exit, and cleaning up earlier would keep it from starting again.
  for (int step = 1; step <= 5; ++step) trace += " " + std::to_string(step);
  trace += " 6";
  g_sslHandle = nullptr;  // the library itself stays mapped
  trace += " 7";
  g_cryptoHandle = nullptr;
}

}  // namespace

bool LoadOpenSSL(std::string& cryptoFileName, std::string& sslFileName) {
  std::lock_guard<std::mutex> g(LoadLock());
  return LoadOpenSSLLocked(cryptoFileName, sslFileName);
}

int SeedOpenSSLRandom() {
  std::lock_guard<std::mutex> g(LoadLock());
  return SeedLocked();
}

bool EnsureSslLoaded() {
  std::lock_guard<std::mutex> g(LoadLock());
  // An earlier load keeps its status; a text is made only when none is set.
  if (g_loaded) {
    std::lock_guard<std::mutex> t(TextLock());
    if (Texts().status.empty()) Texts().status = MsgPrefixInfo() + "Already loaded: " + VersionText();
    return true;
  }
  std::string cryptoFileName, sslFileName;
  const bool loaded = LoadOpenSSLLocked(cryptoFileName, sslFileName);
  {
    std::lock_guard<std::mutex> t(TextLock());
    // Stored even when loading fails, so CryptoLibFileName and SslLibFileName show the files that
    // were tried.
    Texts().cryptoFileName = cryptoFileName;
    Texts().sslFileName = sslFileName;
  }
  if (!loaded) {
    SetStatus(MsgPrefixError() + "Cannot load SSL Libs");
    return false;
  }
  // The seed count goes into the status line, for example " PRNG: 2" when one pass was enough.
  std::string status = MsgPrefixInfo() + VersionText() + " PRNG: " + std::to_string(SeedLocked());
  if (g_callbacksInstalled) {
    AppendMsgLine(status, MsgPrefixError() + "Err 34d-2");
    SetStatus(status);
    return true;
  }
  SetStatus(status);
  // OpenSSL 3 locks itself: there are no locking or thread-id callbacks to
  // install, only the state that says they would be.
  g_callbacksInstalled = true;
  // Set last, after the status, so a thread that sees SslLoaded true also finds the status text
  // filled.
  g_loaded = true;
  return true;
}

void UnloadOpenSSL(std::string& trace) {
  std::lock_guard<std::mutex> g(LoadLock());
  UnloadLocked(trace);
}

void ReleaseSslLibrary(std::string& trace) {
  std::lock_guard<std::mutex> g(LoadLock());
  trace = "-";
  // Only a load that EnsureSslLoaded completed is undone; otherwise the trace stays "-" and the
  // handles are left untouched.
  if (!g_callbacksInstalled) return;
  g_callbacksInstalled = false;
  UnloadLocked(trace);
  g_loaded = false;
}

void FinaliseOpenSslBinding() {
  std::lock_guard<std::mutex> g(TextLock());
  Texts().cryptoFileName.clear();
  Texts().sslFileName.clear();
  Texts().failed.clear();
}

void SetSslLibraryBaseNamesForTests(const std::string& crypto, const std::string& ssl) {
  std::lock_guard<std::mutex> g(TextLock());
  Texts().cryptoBase = crypto.empty() ? "libcrypto" : crypto;
  Texts().sslBase = ssl.empty() ? "libssl" : ssl;
}

void ForgetSslLibrariesForTests() {
  std::lock_guard<std::mutex> g(LoadLock());
  // Only the handles are forgotten. The libraries stay in the kept map, so a later load with other
  // base names opens those files under their own names.
  g_cryptoHandle = nullptr;
  g_sslHandle = nullptr;
  g_callbacksInstalled = false;
  g_loaded = false;
  SetStatus("");
}
