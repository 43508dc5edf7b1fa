// Loaded into programs a test starts (LD_PRELOAD): each executable image that starts
// appends a line "<path of /proc/self/exe> <device>:<inode>" to the file named by
// EXE_PROBE_RECORD, so a test sees which file ran, also after a program executed itself
// anew.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

__attribute__((constructor)) static void RecordExecutable(void) {
  const char* record = getenv("EXE_PROBE_RECORD");
  if (record == NULL) return;
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  struct stat running;
  if (length < 0 || stat("/proc/self/exe", &running) != 0) return;
  path[length] = '\0';
  const int fd = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  dprintf(fd, "%s %llu:%llu\n", path, (unsigned long long)running.st_dev, (unsigned long long)running.st_ino);
  close(fd);
}
