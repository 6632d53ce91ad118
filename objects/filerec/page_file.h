#pragma once
// A file that Ogg pages are written to, one logical stream after another, and that ends on
// whole pages and finished streams whatever write fails (no Pd calls here).
//
// A write that fails part-way, as on a full disk, leaves a torn page: the file is cut back to
// where that page began and the stream's last whole audio page is marked as its end; a
// stream with no audio page in the file cannot be played and is cut off whole. So a stream
// appended later begins cleanly. Only a regular file can be repaired; on anything else the
// failure only stops the writing.
#include "threads/outbox.h"

#include <ogg/ogg.h>

#include <memory>

// open(2) of `path` with `flags` (and mode 0666 for a new file, as the umask leaves it), for a page_file to adopt: a
// descriptor, or -1. O_NONBLOCK in `flags` applies to the open alone, so that a named pipe
// without a reader fails at once; the writes then block, as a file's pages must go in whole.
int page_file_open(const char *path, int flags);

class page_file {
public:
    // The error lines of failed writes go to `out`.
    explicit page_file(outbox &out);
    ~page_file() { close(); }
    page_file(const page_file &) = delete;
    page_file &operator=(const page_file &) = delete;

    // page_file_open(); false when it cannot be opened. A file still open is closed first.
    bool open(const char *path, int flags);
    // The descriptor `fd` (from page_file_open, or -1) is the file from now on; a file still
    // open is closed first.
    void adopt(int fd);
    void close();
    bool is_open() const { return fd_ >= 0; }

    // A stream begins: where the file ends now is where its header pages go.
    void begin_stream();
    // Cuts the current stream, none of whose audio pages is in the file, off whole, so that
    // the next stream's header pages go where its own went. False, and nothing changed, where
    // that cannot be done (no regular file, or an audio page is in).
    bool take_back_stream();
    // Writes the whole page; 0, or the negative result of the failed write, after the error
    // line and the repair. An audio page that went in whole is remembered, to be marked as
    // the end should a later page fail. Without a file the write fails as write(2) does.
    int write_header(const ogg_page &page) { return write(page, false); }
    int write_audio(const ogg_page &page) { return write(page, true); }

private:
    int write(const ogg_page &page, bool audio);
    void end_on_whole_page();
    void keep(const ogg_page &page);

    outbox &out_;
    int fd_ = -1;
    // Where the file stood, -1 where it cannot be cut back (no regular file) or nothing is.
    long long stream_start_ = -1; // before the current stream's first header page
    long long page_start_ = -1;   // before the page being written
    long long last_page_at_ = -1; // where the stream's last whole audio page begins
    std::unique_ptr<unsigned char[]> last_page_; // room for a copy of that page (or none)
    ogg_page last_copy_{};                        // the copy, as header and body
};
