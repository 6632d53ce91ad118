#pragma once
// The end of a file that is written one Ogg page at a time (no Pd calls here). A write that
// fails part-way, as on a full disk, leaves the start of a page behind; cutting the file back
// to where that page began, and marking the page before it as its stream's last, leaves a file
// that reads as whole, finished streams.
#include <ogg/ogg.h>

// The size of a regular file, or -1 for anything else (a pipe, a device, no descriptor):
// only a regular file can be cut back.
long long filetail_size(int fd);

// Cuts the file back to `size` bytes when it is longer; it never lengthens it. True when the
// file then ends at `size`.
bool filetail_cut(int fd, long long size);

// Sets the end-of-stream flag of `page`, a copy of the page that lies at `offset` and ends the
// file, renews its checksum and writes its header back in place, which takes no new room on
// the disk. Also for a file opened in append mode. True when written; false, and the file
// untouched, when the page does not end the file or no packet ends on it.
bool filetail_mark_end(int fd, long long offset, ogg_page &page);
