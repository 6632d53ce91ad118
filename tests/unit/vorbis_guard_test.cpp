#include "codec/vorbis_guard.h"
#include "vorbis_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <vector>

#include <sys/wait.h>

namespace {

// One short stereo stream.
encoded encode(int serial)
{
    return vorbis_encode(2, 44100, 4 * 2048, serial, 0.1f,
                         [](int, long f) { return 0.5f * std::sin(0.05f * static_cast<float>(f)); });
}

// The first codebook of the encoder's setup header starts at byte 8; its dimension is the
// 16 bits at bytes 11 and 12, and (unordered, not sparse) its 5-bit lengths follow from bit 66.
constexpr size_t FIRST_BOOK = 8;

void zero_dimension(bytes *setup)
{
    (*setup)[FIRST_BOOK + 3] = (*setup)[FIRST_BOOK + 4] = 0;
}

// All lengths 1: more codes than a binary tree of depth 1 has.
void lengths_without_code(bytes *setup)
{
    auto bit = [&](size_t k) { return ((*setup)[FIRST_BOOK + k / 8] >> (k % 8)) & 1; };
    ASSERT_EQ(bit(64), 0) << "the first book is ordered";
    ASSERT_EQ(bit(65), 0) << "the first book is sparse";
    const size_t entries = (*setup)[FIRST_BOOK + 5] | (*setup)[FIRST_BOOK + 6] << 8;
    for (size_t k = 66; k < 66 + 5 * entries; k++)
        (*setup)[FIRST_BOOK + k / 8] &= static_cast<unsigned char>(~(1u << (k % 8)));
}

// The stream with its setup header changed and the pages made whole again.
bytes with_setup(const encoded &e, const bytes &setup, int serial)
{
    bytes out;
    ogg_stream_state stream;
    ogg_stream_init(&stream, serial);
    for (int i = 0; i < 3; i++) {
        const bytes &data = i == 2 ? setup : e.header[i];
        ogg_packet packet{};
        packet.packet = const_cast<unsigned char *>(data.data());
        packet.bytes = static_cast<long>(data.size());
        packet.b_o_s = i == 0;
        packet.packetno = i;
        ogg_stream_packetin(&stream, &packet);
    }
    ogg_page page;
    while (ogg_stream_flush(&stream, &page))
        append_page(&out, page);
    ogg_stream_clear(&stream);
    // The audio pages follow the headers unchanged; they name the same serial number.
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char *buffer = ogg_sync_buffer(&sync, static_cast<long>(e.file.size()));
    std::copy(e.file.begin(), e.file.end(), buffer);
    ogg_sync_wrote(&sync, static_cast<long>(e.file.size()));
    while (ogg_sync_pageout(&sync, &page) == 1)
        if (ogg_page_granulepos(&page) > 0)
            append_page(&out, page);
    ogg_sync_clear(&sync);
    return out;
}

// Frames decoded from the whole file, or -1 when it does not open.
long decode(const bytes &data, bool guarded)
{
    FILE *file = memory_file(data);
    OggVorbis_File vf;
    int r = guarded ? vorbis_guard_open(file, &vf) : ov_open(file, &vf, nullptr, 0);
    if (r < 0) {
        std::fclose(file);
        return -1;
    }
    long frames = 0;
    for (int reads = 0; reads < 10000; reads++) {
        float **pcm;
        int section;
        long n = ov_read_float(&vf, &pcm, 1024, &section);
        if (n == 0)
            break;
        if (n > 0)
            frames += n;
    }
    ov_clear(&vf);
    return frames;
}

class VorbisGuard : public ::testing::Test {
protected:
    static void SetUpTestSuite() { stream = new encoded(encode(1234)); }
    static void TearDownTestSuite() { delete stream; }
    static encoded *stream;
};
encoded *VorbisGuard::stream;

TEST_F(VorbisGuard, EncoderHeadersPass)
{
    const bytes *h = stream->header;
    EXPECT_TRUE(vorbis_guard_setup_ok(h[2].data(), static_cast<long>(h[2].size())));
    EXPECT_TRUE(vorbis_guard_headers_ok(h[0].data(), static_cast<long>(h[0].size()), h[1].data(),
                                        static_cast<long>(h[1].size()), h[2].data(),
                                        static_cast<long>(h[2].size())));
    // Only a setup header is looked into.
    EXPECT_TRUE(vorbis_guard_setup_ok(h[0].data(), static_cast<long>(h[0].size())));
    EXPECT_TRUE(vorbis_guard_setup_ok(nullptr, 0));
}

TEST_F(VorbisGuard, CraftedSetupHeadersAreRefused)
{
    struct Case {
        const char *what;
        std::function<void(bytes *)> change;
        bool books_readable; // what the codebook walk alone says
    };
    const Case cases[] = {
        {"a codebook of dimension 0", zero_dimension, false},
        {"codebook lengths that make no code", lengths_without_code, true},
        {"cut short in the first codebook", [](bytes *s) { s->resize(40); }, false},
        {"no codebook sync", [](bytes *s) { (*s)[FIRST_BOOK] ^= 0xff; }, false},
    };
    const bytes *h = stream->header;
    for (const Case &c : cases) {
        bytes setup = h[2];
        c.change(&setup);
        EXPECT_EQ(vorbis_guard_setup_ok(setup.data(), static_cast<long>(setup.size())),
                  c.books_readable)
            << c.what;
        EXPECT_FALSE(vorbis_guard_headers_ok(h[0].data(), static_cast<long>(h[0].size()),
                                             h[1].data(), static_cast<long>(h[1].size()),
                                             setup.data(), static_cast<long>(setup.size())))
            << c.what;
    }
}

TEST_F(VorbisGuard, OpenPlaysWhatPlainOpenPlays)
{
    long plain = decode(stream->file, false);
    ASSERT_GT(plain, 0);
    EXPECT_EQ(decode(stream->file, true), plain);
}

TEST_F(VorbisGuard, CraftedFilesDoNotOpenOrPlayOnlyTheirGoodPart)
{
    bytes setup = stream->header[2];
    lengths_without_code(&setup);
    const bytes crafted = with_setup(*stream, setup, 1234);
    EXPECT_EQ(decode(crafted, true), -1);

    bytes chain = encode(77).file;
    const bytes bad_link = with_setup(*stream, setup, 1234);
    chain.insert(chain.end(), bad_link.begin(), bad_link.end());
    long first_link = decode(encode(77).file, false);
    long frames = decode(chain, true);
    EXPECT_LE(frames, first_link);
}

// What the guard is for: libvorbisfile on its own dies on such a chain.
TEST_F(VorbisGuard, PlainOpenDiesOnTheCraftedChain)
{
    bytes setup = stream->header[2];
    lengths_without_code(&setup);
    bytes chain = encode(77).file;
    const bytes bad_link = with_setup(*stream, setup, 1234);
    chain.insert(chain.end(), bad_link.begin(), bad_link.end());
    // Killed by SIGFPE; under AddressSanitizer, which catches the signal, a failing exit.
    auto died = [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGFPE) ||
               (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    };
    EXPECT_EXIT(
        {
            decode(chain, false);
            std::exit(0);
        },
        died, "");
}

} // namespace
