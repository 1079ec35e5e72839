/*
 * Holds the four branding texts in one process-wide record behind a mutex. Getters copy a field
 * out and setters write one in, each under the lock and selected by a pointer to the member, so no
 * thread reads a string while another writes it. ResetBranding restores all four defaults in one
 * locked assignment.
 */
#include "foundation/branding.h"

#include <mutex>

namespace {
struct Branding {
  std::string name = "VerudiduZiraza";
  std::string title = "Terminal Server";
  std::string prefix = "qor";
  std::string desktopFile = "VerudiduZirazaSupport.zip";
};
std::mutex& Lock() {
  static std::mutex m;
  return m;
}
// Never destroyed: tunnel threads name their files with it until the
// program's way out has stopped them.
Branding& State() {
  static auto* b = new Branding;
  return *b;
}
// A copy is returned so the text stays valid after the lock is released.
std::string Get(std::string Branding::*field) {
  std::lock_guard<std::mutex> g(Lock());
  return State().*field;
}
void Set(std::string Branding::*field, const std::string& value) {
  std::lock_guard<std::mutex> g(Lock());
  State().*field = value;
}
}  // namespace

std::string cAppName() { return Get(&Branding::name); }
std::string cAppTitle() { return Get(&Branding::title); }
std::string cAppPrefix() { return Get(&Branding::prefix); }
std::string sDesktopFilename() { return Get(&Branding::desktopFile); }
void SetAppName(const std::string& v) { Set(&Branding::name, v); }
void SetAppTitle(const std::string& v) { Set(&Branding::title, v); }
void SetAppPrefix(const std::string& v) { Set(&Branding::prefix, v); }
void SetDesktopFilename(const std::string& v) { Set(&Branding::desktopFile, v); }
void ResetBranding() {
  std::lock_guard<std::mutex> g(Lock());
  State() = Branding{};
}
