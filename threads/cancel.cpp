/*
 * Drains a wake descriptor, retrying only reads that a signal interrupted.
 */
#include "threads/cancel.h"

#include <cerrno>

#include <sys/eventfd.h>

void net_drain_wake(int fd)
{
    eventfd_t count;
    if (fd >= 0)
        while (eventfd_read(fd, &count) < 0 && errno == EINTR) {
        }
}
