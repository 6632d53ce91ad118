// An Ogg Vorbis file's packets, for icecast_pages.py: for each, its granule position (from
// the block sizes), as records of an int64 granule, an int32 length and the bytes. Headers
// get granule -1.
#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <stdio.h>
#include <stdint.h>
int main(int argc, char **argv) {
    FILE *in = fopen(argv[1], "rb"), *out = fopen(argv[2], "wb");
    ogg_sync_state oy; ogg_stream_state os; ogg_page og; ogg_packet op;
    vorbis_info vi; vorbis_comment vc; vorbis_info_init(&vi); vorbis_comment_init(&vc);
    ogg_sync_init(&oy); int started = 0, headers = 0; long prev = 0; int64_t gran = 0;
    for (;;) {
        while (ogg_sync_pageout(&oy, &og) == 1) {
            if (!started) { ogg_stream_init(&os, ogg_page_serialno(&og)); started = 1; }
            ogg_stream_pagein(&os, &og);
            while (ogg_stream_packetout(&os, &op) == 1) {
                int64_t g = -1;
                if (headers < 3) { vorbis_synthesis_headerin(&vi, &vc, &op); headers++; }
                else {
                    long bs = vorbis_packet_blocksize(&vi, &op);
                    if (prev) gran += (prev + bs) / 4; prev = bs; g = gran;
                }
                int32_t n = op.bytes;
                fwrite(&g, 8, 1, out); fwrite(&n, 4, 1, out); fwrite(op.packet, 1, n, out);
            }
        }
        char *b = ogg_sync_buffer(&oy, 4096); size_t r = fread(b, 1, 4096, in);
        if (!r) break; ogg_sync_wrote(&oy, r);
    }
    fclose(out); return 0;
}
