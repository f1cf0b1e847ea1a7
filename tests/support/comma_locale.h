// SPDX-License-Identifier: MIT
// A comma-decimal locale (de_DE.UTF-8) in force for the whole process, as a
// host application gets it from setlocale(LC_ALL, "") on a German system.
// When the system has not generated it, it is built with localedef from the
// locale sources into a temporary directory that LOCPATH names, and removed
// again, with the previous locale back in force, when the object goes.
#pragma once

#include <string>

namespace ntptest {

class CommaDecimalLocale {
 public:
  CommaDecimalLocale();
  ~CommaDecimalLocale();
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  // True when the locale is in force and printf writes 0.5 as "0,5".
  bool ok() const { return why_not_.empty(); }
  // What went wrong otherwise.
  const std::string& why_not() const { return why_not_; }

 private:
  std::string why_not_;
  std::string built_dir_;  // the temporary LOCPATH, when one was made
};

}  // namespace ntptest
