/* Starts the map-markup tool's stand-in (STANDIN_DRAVIK) with the same arguments in the
 * same process. Tests link "kivard/dravik" to this small program rather than to the
 * stand-in: a process started as ".../dravik" carries the name "dravik" until its next
 * exec, and other tests on the machine end "dravik" processes by name. Without the stand-in's
 * libraries to load first, that name lasts only the moment this program takes to start. */

#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  argv[0] = STANDIN_DRAVIK;
  execv(STANDIN_DRAVIK, argv);
  return 127;
}
