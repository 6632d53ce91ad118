// Fuzz target: arbitrary bytes opened as a file by fileplay~'s decoder and played.
//
// The bytes become the contents of one memory file; the decoder opens it by its path, prints
// what it finds, rewinds as `start` does, and reads into the player's ring as its worker does
// while a reader takes a block at a time and tells the heard position, for a bounded number
// of blocks, with a seek half way.
#include "objects/fileplay/filedecoder.h"
#include "oggpages.h"
#include "objects/fileplay/playring.h"
#include "threads/outbox.h"
#include "threads/ring.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int BLOCK = 64;
constexpr int BLOCKS = 256;
constexpr int RATE = 44100;

int memory_file = -1;
std::string memory_path;

// A run from the ring's write position on, as the worker begins one after a seek.
struct player {
    file_decoder decoder;
    sample_ring ring;
    filedecoder_marks marks;
    uint64_t begin = 0;
    bool ended = false;
};

void begin_run(player &p)
{
    p.marks.clear();
    p.begin = p.ring.write_position();
    p.ring.skip_to(p.begin);
    p.ended = !p.decoder.open;
}

void play(player &p, int blocks)
{
    playring_levels levels = playring_ahead(RATE, BLOCK, true);
    float left[BLOCK], right[BLOCK];
    float *outlets[PLAYRING_SLOTS] = {left, right};
    for (int b = 0; b < blocks && !(p.ended && p.ring.readable() == 0); b++) {
        while (!p.ended && p.ring.readable() / PLAYRING_SLOTS < static_cast<size_t>(levels.low)) {
            filedecoder_read r = filedecoder_read_into(p.decoder, p.ring, levels.high);
            if (r.status == filedecoder_status::frames)
                p.marks.add(r.mark);
            else if (r.status == filedecoder_status::end || r.status == filedecoder_status::fatal)
                p.ended = true;
        }
        p.ring.read_frames(outlets, PLAYRING_SLOTS, BLOCK);
        p.marks.drop_before(p.ring.read_position());
        double seconds;
        ogg_int64_t pcm;
        p.marks.at(p.ring.read_position(), &seconds, &pcm);
    }
}

} // namespace

// libvorbisfile 1.3.7 loses memory on its error paths: the first link's serial number list when
// ov_open fails after a page, and the headers of links it has read when a read fails while it
// walks a chain (as the guard makes reads fail once it refuses a header). The libraries have
// no frame pointers, so a report's stack ends in libvorbisfile or in libvorbis, which it calls:
// the match is by module. What libogg allocates (the decoder's sync and stream buffers) and
// what our code allocates stay checked, so a file that the decoder forgets to close is still
// reported.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvorbisfile.so\nleak:libvorbis.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memory_file = memfd_create("fileplay-fuzz", 0);
    if (memory_file < 0)
        std::abort();
    memory_path = "/proc/self/fd/" + std::to_string(memory_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(memory_file, 0) != 0 ||
        pwrite(memory_file, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    FILE *file = std::fopen(memory_path.c_str(), "r");
    if (!file)
        std::abort();
    player p;
    if (!filedecoder_open(p.decoder, file))
        return 0;
    outbox out("fileplay~");
    filedecoder_print(p.decoder, memory_path.c_str(), out);
    std::deque<outbox_item> lines;
    out.take(lines);
    filedecoder_facts facts = filedecoder_facts_of(p.decoder);
    if (!p.ring.allocate(playring_capacity(RATE, BLOCK)))
        std::abort();

    // As `start` rewinds; the checks are asked too, though the seek is tried either way.
    filedecoder_seek_accepted(facts, 0);
    filedecoder_seek(p.decoder, 0);
    begin_run(p);
    play(p, BLOCKS);
    filedecoder_seek(p.decoder, 0.5);
    begin_run(p);
    play(p, BLOCKS);
    return 0;
}
