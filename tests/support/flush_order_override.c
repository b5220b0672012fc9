/* The order of the flushes and renames of a file replacement, for tests only. Whether a file's
 * data, its rename and its folder's entry have reached the disk shows only after a power cut, so
 * a flush that is dropped or moved passes every other test. Linked into a test program, this
 * fsync() and rename() stand in front of the C library's for the whole program: while a test
 * records, each call that succeeds is noted (what was flushed: a folder or a file, with its
 * device and inode; what was renamed: the file's device and inode and the new name), then the
 * call goes to the system unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/flush_order_override.h"

static pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;
static int recording = 0;
static struct nivra_test_flush_event events[NIVRA_TEST_FLUSH_EVENTS];
static int event_count = 0;

typedef int (*fsync_function)(int);
typedef int (*rename_function)(const char*, const char*);
static fsync_function next_fsync = NULL;
static rename_function next_rename = NULL;
static pthread_once_t next_once = PTHREAD_ONCE_INIT;
static void find_next(void) {
  next_fsync = (fsync_function)dlsym(RTLD_NEXT, "fsync");
  next_rename = (rename_function)dlsym(RTLD_NEXT, "rename");
}

static void note(char kind, const struct stat* info, const char* name) {
  pthread_mutex_lock(&record_lock);
  if (recording && event_count < NIVRA_TEST_FLUSH_EVENTS) {
    struct nivra_test_flush_event* event = &events[event_count++];
    event->kind = kind;
    event->device = (unsigned long long)info->st_dev;
    event->inode = (unsigned long long)info->st_ino;
    snprintf(event->name, sizeof event->name, "%s", name != NULL ? name : "");
  }
  pthread_mutex_unlock(&record_lock);
}

static int is_recording(void) {
  pthread_mutex_lock(&record_lock);
  const int on = recording;
  pthread_mutex_unlock(&record_lock);
  return on;
}

void nivra_test_record_flushes(int on) {
  pthread_mutex_lock(&record_lock);
  if (on) event_count = 0;
  recording = on;
  pthread_mutex_unlock(&record_lock);
}

int nivra_test_flush_events(struct nivra_test_flush_event* out, int capacity) {
  pthread_mutex_lock(&record_lock);
  const int n = event_count < capacity ? event_count : capacity;
  memcpy(out, events, (size_t)n * sizeof *out);
  pthread_mutex_unlock(&record_lock);
  return n;
}

int fsync(int fd) {
  pthread_once(&next_once, find_next);
  if (next_fsync == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const int result = next_fsync(fd);
  struct stat info;
  if (result == 0 && is_recording() && fstat(fd, &info) == 0) {
    note(S_ISDIR(info.st_mode) ? 'd' : 'f', &info, NULL);
  }
  return result;
}

int rename(const char* from, const char* to) {
  pthread_once(&next_once, find_next);
  if (next_rename == NULL) {
    errno = ENOSYS;
    return -1;
  }
  struct stat info;
  const int known = is_recording() && lstat(from, &info) == 0;
  const int result = next_rename(from, to);
  if (result == 0 && known) note('r', &info, to);
  return result;
}
