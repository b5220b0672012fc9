/* The fsync() and rename() calls of the test program, recorded on demand: see
 * flush_order_override.c, linked into the program. */
#ifndef NIVRA_TESTS_SUPPORT_FLUSH_ORDER_OVERRIDE_H
#define NIVRA_TESTS_SUPPORT_FLUSH_ORDER_OVERRIDE_H

#ifdef __cplusplus
extern "C" {
#endif

#define NIVRA_TEST_FLUSH_EVENTS 64

struct nivra_test_flush_event {
  char kind; /* 'f': a file flushed, 'd': a folder flushed, 'r': a file renamed */
  unsigned long long device;
  unsigned long long inode;
  char name[512]; /* the new name of a renamed file */
};

/* Starts recording from nothing (1), or stops (0). */
void nivra_test_record_flushes(int on);
/* Copies at most `capacity` of the calls recorded so far, in their order; returns how many. */
int nivra_test_flush_events(struct nivra_test_flush_event* out, int capacity);

#ifdef __cplusplus
}
#endif

#endif
