#pragma once
// Checks on Vorbis headers before libvorbis decodes with them.
//
// libvorbis 1.3.7 kills the process with SIGFPE on two kinds of crafted setup header: one
// with a codebook of dimension 0 (a residue divides by it), and one whose codebook lengths
// make no code, which fails the decoder set-up but leaves its half-built tables behind;
// libvorbisfile sets the decoder up again on those tables at its next read and divides by a
// cleared book's dimension. No encoder writes either, so such headers are refused here.
#include <vorbis/vorbisfile.h>

#include <cstdio>

// False when the setup header `packet` (type 5, "vorbis") holds a codebook of dimension 0, or
// its codebooks cannot be read at all; true otherwise (also for other packet types).
bool vorbis_guard_setup_ok(const unsigned char *packet, long bytes);

// All three headers of a stream together: true when libvorbis takes them and can set up a
// decoder with them (tried on a decoder of our own), and the setup header passes the above.
bool vorbis_guard_headers_ok(const unsigned char *id, long id_bytes, const unsigned char *comment,
                             long comment_bytes, const unsigned char *setup, long setup_bytes);

// ov_open for `file`, with the reads watched: the headers of every Vorbis stream that begins
// go through vorbis_guard_headers_ok, and from the read that would complete refused headers on,
// reading the file fails. A file whose first stream is refused does not open; one refused
// later stops decoding there. ov_open's result; on success the decoder owns `file` and
// ov_clear closes it, otherwise the caller.
int vorbis_guard_open(FILE *file, OggVorbis_File *vf);
