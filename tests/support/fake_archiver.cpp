#include "tests/support/fake_archiver.h"

namespace testsupport {

std::string HalfArchiveThenFail(const std::string& output, int code) {
  return "#!/bin/sh\n"
         "for a; do case \"$a\" in */zip??????.tmp*) printf 'PK\\003\\004 cut' > \"$a\";; esac; done\n"
         "printf '%s\\n' '" + output + "'\n"
         "exit " + std::to_string(code) + "\n";
}

}  // namespace testsupport
