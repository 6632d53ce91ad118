/*
 * Writes Ogg pages to a descriptor and repairs the file's end when a write fails. The repair works
 * from offsets noted beforehand: begin_stream records the stream's start, write the page's start,
 * and keep the last whole audio page with a copy of it. Since begin_stream measures the open file,
 * it must come after adopt or open and before the stream's first page.
 */
#include "objects/filerec/page_file.h"

#include "objects/filerec/filetail.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

// The largest Ogg page: a 27-byte header, 255 lacing values and 255 segments of 255 bytes.
static const long PAGE_FILE_PAGE_BYTES = 27 + 255 + 255 * 255;

// If this allocation fails, pages are still written and torn ones cut off, but no page can be
// marked as the end.
page_file::page_file(outbox &out)
    : out_(out), last_page_(new (std::nothrow) unsigned char[PAGE_FILE_PAGE_BYTES])
{
}

int page_file_open(const char *path, int flags)
{
    int fd = ::open(path, flags, 0666);
    if (fd >= 0 && (flags & O_NONBLOCK)) {
        int now = fcntl(fd, F_GETFL);
        if (now == -1 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == -1) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool page_file::open(const char *path, int flags)
{
    adopt(page_file_open(path, flags));
    return fd_ >= 0;
}

void page_file::adopt(int fd)
{
    close();
    fd_ = fd;
}

void page_file::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void page_file::begin_stream()
{
    stream_start_ = filetail_size(fd_);
    last_page_at_ = -1;
}

bool page_file::take_back_stream()
{
    if (stream_start_ < 0 || last_page_at_ >= 0 || !filetail_cut(fd_, stream_start_))
        return false;
    // Without O_APPEND (truncate mode) the next write goes where the offset stands.
    return lseek(fd_, static_cast<off_t>(stream_start_), SEEK_SET) >= 0;
}

// Writes the whole of `data`: a short write would leave a torn page in the file, so the rest
// is retried, and only a failing call (or one that writes nothing) ends it.
static ssize_t page_file_write_all(int fd, const unsigned char *data, long size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, or the loop could spin forever.
        if (n <= 0)
            return n < 0 ? n : -1;
        data += n;
        size -= n;
    }
    return 0;
}

int page_file::write(const ogg_page &page, bool audio)
{
    // Measured before the header goes in, so a failure in the body takes the header away too.
    page_start_ = filetail_size(fd_);
    ssize_t r = page_file_write_all(fd_, page.header, page.header_len);
    if (r < 0) {
        out_.error("could not write ogg header to file (%d)", static_cast<int>(r));
        end_on_whole_page();
        return static_cast<int>(r);
    }
    r = page_file_write_all(fd_, page.body, page.body_len);
    if (r < 0) {
        out_.error("could not write ogg body to file (%d)", static_cast<int>(r));
        end_on_whole_page();
        return static_cast<int>(r);
    }
    if (audio)
        keep(page);
    return 0;
}

void page_file::end_on_whole_page()
{
    // On a pipe the start is -1, which filetail_cut refuses, so nothing changes.
    if (last_page_at_ < 0) {
        filetail_cut(fd_, stream_start_);
        return;
    }
    // The cut comes first because filetail_mark_end needs the kept page to end the file: with 4000
    // bytes kept at 5000 and a torn page at 9000, cutting to 9000 makes it so.
    if (filetail_cut(fd_, page_start_) && last_page_)
        filetail_mark_end(fd_, last_page_at_, last_copy_);
}

void page_file::keep(const ogg_page &page)
{
    last_page_at_ = page_start_;
    if (!last_page_ || page_start_ < 0)
        return;
    // A copy is needed because libogg reuses the memory a page points to.
    unsigned char *copy = last_page_.get();
    std::memcpy(copy, page.header, static_cast<size_t>(page.header_len));
    std::memcpy(copy + page.header_len, page.body, static_cast<size_t>(page.body_len));
    last_copy_.header = copy;
    last_copy_.header_len = page.header_len;
    last_copy_.body = copy + page.header_len;
    last_copy_.body_len = page.body_len;
}
