#include "objects/filerec/filetail.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Places in an Ogg page header: the flags byte, and the checksum that ends at byte 26,
// one byte before the segment count.
static const int FILETAIL_FLAGS_AT = 5;
static const int FILETAIL_CHECKSUM_END = 26;
static const long FILETAIL_HEADER_MIN = 27;
static const unsigned char FILETAIL_END_OF_STREAM = 0x04;

long long filetail_size(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

bool filetail_cut(int fd, long long size)
{
    long long now = filetail_size(fd);
    if (now < 0 || size < 0 || now < size)
        return false;
    return now == size || ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool filetail_mark_end(int fd, long long offset, ogg_page &page)
{
    // A page on which no packet ends (granule position -1) gives no length to end a stream at.
    if (offset < 0 || page.header_len < FILETAIL_HEADER_MIN || ogg_page_granulepos(&page) < 0
        || filetail_size(fd) != offset + page.header_len + page.body_len)
        return false;
    page.header[FILETAIL_FLAGS_AT] |= FILETAIL_END_OF_STREAM;
    ogg_page_checksum_set(&page);
    // Linux's pwrite appends, whatever the offset, while O_APPEND is set.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_APPEND) && fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0))
        return false;
    // Only the flag byte and the checksum change: what lies between is written back unchanged.
    long done = FILETAIL_FLAGS_AT;
    while (done < FILETAIL_CHECKSUM_END) {
        ssize_t n = pwrite(fd, page.header + done, static_cast<size_t>(FILETAIL_CHECKSUM_END - done),
                           static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    if (flags & O_APPEND)
        fcntl(fd, F_SETFL, flags);
    return done == FILETAIL_CHECKSUM_END;
}
