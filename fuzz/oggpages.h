#pragma once
// A mutator for inputs that hold Ogg pages: after libFuzzer's own mutation, every page found
// gets its checksum set again. Otherwise nearly every mutation inside a page breaks its CRC,
// the sync layer drops the page, and the decoder behind it is never reached.
#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

inline void oggpages_fix_checksums(uint8_t *data, size_t size)
{
    for (size_t at = 0; at + 27 <= size; at++) {
        if (std::memcmp(data + at, "OggS", 4) != 0)
            continue;
        size_t segments = data[at + 26];
        size_t header = 27 + segments;
        if (at + header > size)
            return;
        size_t body = 0;
        for (size_t s = 0; s < segments; s++)
            body += data[at + 27 + s];
        if (at + header + body > size)
            continue;
        ogg_page page{data + at, static_cast<long>(header), data + at + header,
                      static_cast<long>(body)};
        ogg_page_checksum_set(&page);
        at += header + body - 1;
    }
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int)
{
    size = LLVMFuzzerMutate(data, size, max_size);
    oggpages_fix_checksums(data, size);
    return size;
}
