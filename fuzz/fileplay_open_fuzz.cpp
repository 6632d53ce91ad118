// Fuzz target: arbitrary bytes opened as a file by fileplay~ and played.
//
// The bytes become the contents of one memory file; the object opens it by its path, prints
// what it finds, starts, and its signal routine runs for a bounded number of blocks, with a
// seek half way, before the object is freed.
#include "../fileplay.cpp"

#include "fakepd.h"
#include "oggpages.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int BLOCK = 64;
constexpr int BLOCKS = 256;

int memory_file = -1;
t_symbol *memory_path;

void play(t_fileplay *x, int blocks)
{
    for (int b = 0; b < blocks && x->playing; b++) {
        fakepd_run_dsp();
        fakepd_run_clocks();
    }
}

} // namespace

// libvorbisfile 1.3.7 loses memory on its error paths: the first link's serial number list when
// ov_open fails after a page, and the headers of links it has read when a read fails while it
// walks a chain (as the guard makes reads fail once it refuses a header). The libraries have
// no frame pointers, so a report's stack ends in libvorbisfile or in libvorbis, which it calls:
// the match is by module. What libogg allocates (the decoder's sync and stream buffers) and
// what our code allocates stay checked, so a file that fileplay~ forgets to close is still
// reported.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvorbisfile.so\nleak:libvorbis.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fileplay_tilde_setup();
    memory_file = memfd_create("fileplay-fuzz", 0);
    if (memory_file < 0)
        std::abort();
    memory_path = gensym(("/proc/self/fd/" + std::to_string(memory_file)).c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(memory_file, 0) != 0 ||
        pwrite(memory_file, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    t_fileplay *x = static_cast<t_fileplay *>(fileplay_new(0));
    t_sample vectors[2][BLOCK];
    t_signal in{}, left{}, right{};
    left.s_n = right.s_n = in.s_n = BLOCK;
    left.s_vec = vectors[0];
    right.s_vec = vectors[1];
    t_signal *signals[3] = {&in, &left, &right};
    fakepd_clear_dsp();
    fileplay_dsp(x, signals);

    fileplay_open(x, memory_path);
    fileplay_start(x);
    play(x, BLOCKS);
    fileplay_seek(x, 0.5f);
    fileplay_resume(x);
    play(x, BLOCKS);
    fileplay_stop(x);
    fakepd_run_clocks();
    pd_free(&x->obj.ob_pd);
    fakepd_clear_dsp();
    return 0;
}
