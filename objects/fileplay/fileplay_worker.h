#pragma once
// fileplay~'s worker (no Pd calls here: it reports through the object's outbox): the runs
// that the main thread asks for, each a seek (or none) and then the file's frames decoded,
// converted to Pd's rate where asked, into the ring to at least a second ahead of the reader.
//
// The signal routine shares only the ring and the atomics of the session with it.
#include "objects/fileplay/filedecoder.h"
#include "objects/fileplay/playring.h"
#include "threads/outbox.h"
#include "threads/ring.h"
#include "threads/worker.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Where a run of frames begins.
enum class fileplay_from {
    here,    // where the decoder stands: the first run after open, a stream that cannot seek
    seconds, // a time in the file (start, seek)
    frame,   // a frame of the file (a new ring goes on where the old one was heard)
};

struct fileplay_command {
    uint32_t generation = 0;
    fileplay_from from = fileplay_from::here;
    double seconds = 0;
    ogg_int64_t pcm = 0;
    int convert_rate = 0; // the run's frames are converted to this rate (Pd's); 0: not at all
};

// One open file and the worker that reads it. The worker's body holds the session too, so
// that a worker let go while a read stalls still has everything it uses.
struct fileplay_session {
    // Set before the worker starts, then only read.
    filedecoder_facts facts;

    // Main thread only: the ring that the signal routine reads.
    std::shared_ptr<sample_ring> ring;

    // Shared under worker.mutex.
    vk_worker worker;
    std::shared_ptr<outbox> out;         // the object's outbox; null once the session is retired
    fileplay_command command;            // the run asked for last
    std::shared_ptr<sample_ring> handed; // a larger ring for that run, not yet taken
    playring_levels levels{};
    filedecoder_marks marks;             // the worker's current run

    // Shared through atomics: where the worker's current run begins in the ring and, once
    // its last frame is in, where it ends. Each position is stored before its generation and
    // read after it.
    std::atomic<uint64_t> begin_position{0};
    std::atomic<uint32_t> begin_generation{0};
    std::atomic<uint64_t> end_position{0};
    std::atomic<bool> end_failed{false}; // the run ended with the file closed, not at its end
    std::atomic<uint32_t> end_generation{0};
    std::atomic<bool> closed{false};     // a fatal read closed the file

    // Worker only.
    file_decoder decoder;
    filedecoder_converter converter;
    std::shared_ptr<sample_ring> worker_ring;
    uint32_t done_generation = 0;
};

// The worker's body: runs as they are asked for, each read to at least a second ahead of the
// reader. It returns once vk_request::quit has come, with the file closed.
void fileplay_work(fileplay_session &s);
