#include "tests/support/fake_browser.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "tests/support/test_env.h"

namespace testsupport {

std::string InstallFakeBrowser() {
  const std::string record = TestDir() + "opened.txt";
  const std::string script =
      WriteFile(TestDir() + "fake-browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n");
  chmod(script.c_str(), 0700);
  WriteFile(TestDir() + "data/applications/fake-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/file;\n");
  WriteFile(TestDir() + "config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
            "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/file=fake-browser.desktop\n");
  // Only our handler: no system-wide desktop files, no session bus to ask.
  setenv("XDG_DATA_DIRS", (TestDir() + "no-system-data").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return record;
}

}  // namespace testsupport
