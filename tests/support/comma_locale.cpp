// SPDX-License-Identifier: MIT
#include "comma_locale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ntptest {

namespace {

constexpr const char* kName = "de_DE.UTF-8";

bool writes_a_comma() {
  char text[8];
  std::snprintf(text, sizeof text, "%.1f", 0.5);
  return std::string(text) == "0,5";
}

}  // namespace

CommaDecimalLocale::CommaDecimalLocale() {
  if (std::setlocale(LC_ALL, kName) == nullptr) {
    char dir[] = "/tmp/ntptest-locale.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      why_not_ = "cannot make a temporary directory";
      return;
    }
    built_dir_ = dir;
    // The locale sources come with Debian's package "locales".
    const std::string build = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/" + kName +
                              " >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0) {
      why_not_ = std::string(kName) +
                 " is not generated and localedef cannot build it (package locales)";
      return;
    }
    setenv("LOCPATH", dir, 1);
    if (std::setlocale(LC_ALL, kName) == nullptr) {
      why_not_ = std::string("setlocale refuses the ") + kName + " built in " + dir;
      return;
    }
  }
  if (!writes_a_comma()) why_not_ = std::string(kName) + " does not write a decimal comma";
}

CommaDecimalLocale::~CommaDecimalLocale() {
  std::setlocale(LC_ALL, "C");
  if (built_dir_.empty()) return;
  unsetenv("LOCPATH");
  const std::string remove = "rm -rf '" + built_dir_ + "'";
  [[maybe_unused]] const int rc = std::system(remove.c_str());
}

}  // namespace ntptest
