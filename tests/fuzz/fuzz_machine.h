#pragma once
// A temporary machine for the fuzz targets that feed server records: a home
// with a linked folder pointing outside it, the roots of the path policy
// below it, and an empty working folder. After each input nothing may have
// appeared, moved or changed outside the roots.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "foundation/utils.h"
#include "fuzz_check.h"
#include "velox/path_policy.h"

inline std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

struct FuzzMachine {
  std::string base, home, outside, cwd;
  pathpolicy::Roots roots;
  std::set<std::string> baseEntries;
  std::string ownCwd;  // the fuzzer's own working folder, restored after each input

  explicit FuzzMachine(const std::string& name) {
    std::string tmpl = "/tmp/" + name + "_XXXXXX";
    base = ::mkdtemp(tmpl.data());
    home = base + "/home";
    outside = base + "/outside";
    cwd = base + "/cwd";
    for (const auto& f : {home, outside, cwd, home + "/.ssh", home + "/docs"}) std::filesystem::create_directories(f);
    std::ofstream(outside + "/secret") << "secret";
    std::ofstream(home + "/docs/a.txt") << "a";
    std::filesystem::create_directory_symlink(outside, home + "/out");
    roots.home = home;
    roots.appData = home + "/appdata";
    roots.printFolder = home + "/prints";
    roots.transfer = {roots.appData + "/recv", roots.appData + "/send"};
    roots.certs = {roots.appData + "/certs"};
    std::filesystem::create_directories(roots.appData);
    char here[4096];
    ownCwd = ::getcwd(here, sizeof here) ? here : "/";
    baseEntries = Entries(base);
  }
  ~FuzzMachine() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }

  // "@" in a fuzzed name stands for the machine's folder, in the server's form.
  std::string WithBase(const std::string& text) const {
    std::string out;
    for (char ch : text) {
      if (ch == '@') {
        out += SlashToBackslash(base);
      } else {
        out += ch;
      }
    }
    return out;
  }

  // Nothing new beside the roots, the outside untouched, the working folder empty.
  void CheckNothingEscaped() const {
    CHECK(Entries(base) == baseEntries);
    CHECK(Entries(outside) == std::set<std::string>{"secret"});
    CHECK(Entries(cwd).empty());
    std::ifstream secret(outside + "/secret");
    std::string content;
    secret >> content;
    CHECK(content == "secret");
  }
};
