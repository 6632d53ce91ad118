#include "objects/filerec/filetail.h"
#include "objects/filerec/page_file.h"
#include "test_files.h"
#include "vorbis_check.h"
#include "codec/vorbis_encoder.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One Ogg page from libogg's own stream: `packets` packets of 100 bytes each.
struct Page {
    std::vector<unsigned char> header, body;
    ogg_page page() { return {header.data(), static_cast<long>(header.size()), body.data(),
                              static_cast<long>(body.size())}; }
};

Page make_page(int serial, int packets)
{
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    std::vector<unsigned char> data(100, 7);
    for (int i = 0; i < packets; i++) {
        ogg_packet op{data.data(), 100, i == 0, 0, 1000 * (i + 1), i};
        ogg_stream_packetin(&os, &op);
    }
    ogg_page og;
    EXPECT_EQ(ogg_stream_flush(&os, &og), 1);
    Page p{{og.header, og.header + og.header_len}, {og.body, og.body + og.body_len}};
    ogg_stream_clear(&os);
    return p;
}

void append(int fd, const Page &p)
{
    ASSERT_EQ(write(fd, p.header.data(), p.header.size()), static_cast<ssize_t>(p.header.size()));
    ASSERT_EQ(write(fd, p.body.data(), p.body.size()), static_cast<ssize_t>(p.body.size()));
}

// The pages libogg's sync layer finds in `data`, which checks every checksum.
std::vector<std::pair<long, bool>> read_pages(const std::vector<unsigned char> &data)
{
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    char *buf = ogg_sync_buffer(&oy, static_cast<long>(data.size()));
    std::copy(data.begin(), data.end(), buf);
    ogg_sync_wrote(&oy, static_cast<long>(data.size()));
    std::vector<std::pair<long, bool>> out;
    ogg_page og;
    int r;
    while ((r = ogg_sync_pageout(&oy, &og)) != 0) {
        EXPECT_EQ(r, 1) << "bytes skipped: a torn or damaged page";
        if (r == 1)
            out.push_back({og.header_len + og.body_len, ogg_page_eos(&og) != 0});
    }
    ogg_sync_clear(&oy);
    return out;
}

} // namespace

TEST(FileTail, SizeOnlyOfRegularFiles)
{
    TempFile f;
    int fd = open(f.path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    EXPECT_EQ(filetail_size(fd), 3);
    close(fd);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(filetail_size(pipe_fds[1]), -1);
    EXPECT_FALSE(filetail_cut(pipe_fds[1], 0));
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(filetail_size(-1), -1);
}

TEST(FileTail, CutShortensButNeverLengthens)
{
    TempFile f;
    int fd = open(f.path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    struct Case { long long size; bool ok; long long after; };
    const Case cases[] = {{12, false, 10}, {10, true, 10}, {4, true, 4}, {-1, false, 4}, {0, true, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(filetail_cut(fd, c.size), c.ok) << c.size;
        EXPECT_EQ(filetail_size(fd), c.after) << c.size;
    }
    close(fd);
}

TEST(FileTail, MarksTheLastPageInPlaceAlsoInAppendMode)
{
    for (int flags : {O_WRONLY | O_APPEND, O_WRONLY}) {
        TempFile f;
        int fd = open(f.path.c_str(), flags);
        Page first = make_page(11, 2), last = make_page(11, 3);
        append(fd, first);
        long long at = filetail_size(fd);
        append(fd, last);
        long long size = filetail_size(fd);
        ogg_page copy = last.page();
        EXPECT_TRUE(filetail_mark_end(fd, at, copy));
        EXPECT_EQ(filetail_size(fd), size) << "nothing is appended";
        // Writing goes on at the end as before.
        append(fd, first);
        close(fd);
        auto data = contents(f.path);
        data.resize(static_cast<size_t>(size));
        auto pages = read_pages(data);
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_FALSE(pages[0].second);
        EXPECT_TRUE(pages[1].second);
    }
}

TEST(FileTail, RefusesAPageThatDoesNotEndTheFile)
{
    TempFile f;
    int fd = open(f.path.c_str(), O_WRONLY | O_APPEND);
    Page a = make_page(5, 1), b = make_page(5, 1);
    append(fd, a);
    append(fd, b);
    ogg_page copy = a.page();
    EXPECT_FALSE(filetail_mark_end(fd, 0, copy));
    // The last page, but one on which no packet ends.
    std::fill(b.header.begin() + 6, b.header.begin() + 14, 0xff);
    copy = b.page();
    long long at = static_cast<long long>(a.header.size() + a.body.size());
    EXPECT_FALSE(filetail_mark_end(fd, at, copy));
    close(fd);
    for (const auto &page : read_pages(contents(f.path)))
        EXPECT_FALSE(page.second);
}

namespace {

struct Written {
    long long at;     // where the page begins, from the stream's start
    long header_len;
    long body_len;
    bool audio;
};

// A recording as filerec~ makes it: two seconds of noise through the encoder, header pages and
// audio pages to `header` and `audio`.
template <class Header, class Audio> void record(Header header, Audio audio)
{
    vorbis_encoder encoder;
    const vorbis_tag tags[] = {{"TITLE", "t"}};
    if (encoder.open(vorbis_settings{}, tags, 1, "test~", 3, header) != 0)
        return;
    for (long done = 0; done < 2 * 44100; done += 1024) {
        float **pcm = encoder.buffer(1024);
        for (int c = 0; c < 2; c++)
            for (int k = 0; k < 1024; k++)
                pcm[c][k] = check_noise(c, done + k);
        encoder.wrote(1024, audio);
    }
    encoder.finish(audio);
}

} // namespace

// A write failing part-way leaves the file on whole pages: the torn page is cut back and the
// last whole audio page marked as the end, or the stream is cut off whole while it has no
// audio page in the file. The content before the stream stays as it was.
TEST(PageFile, AFailedWriteLeavesWholePagesAndFinishedStreams)
{
    std::vector<Written> layout;
    std::vector<unsigned char> whole;
    auto keep = [&](bool audio) {
        return [&, audio](const ogg_page &page) {
            layout.push_back({static_cast<long long>(whole.size()), page.header_len,
                              page.body_len, audio});
            whole.insert(whole.end(), page.header, page.header + page.header_len);
            whole.insert(whole.end(), page.body, page.body + page.body_len);
            return 0;
        };
    };
    record(keep(false), keep(true));
    int first_audio = 0;
    while (!layout[static_cast<size_t>(first_audio)].audio)
        first_audio++;
    ASSERT_GE(layout.size(), static_cast<size_t>(first_audio + 4));

    struct Case {
        const char *name;
        int page;        // the page whose write fails
        bool in_header;  // in its header bytes, or in its body
        bool append;     // onto earlier content (O_APPEND), or truncated
        int kept;        // audio pages that stay (the last one then marked as the end)
    };
    const Case cases[] = {
        {"first header page", 0, true, true, 0},
        {"second header page", 1, false, false, 0},
        {"first audio page", first_audio, false, true, 0},
        {"third audio page, its header", first_audio + 2, true, true, 2},
        {"third audio page, its body", first_audio + 2, false, false, 2},
    };
    Page earlier = make_page(77, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFile f;
        std::vector<unsigned char> before;
        if (c.append) {
            int fd = open(f.path.c_str(), O_WRONLY);
            append(fd, earlier);
            close(fd);
            before = contents(f.path);
        }
        const Written &failing = layout[static_cast<size_t>(c.page)];
        long long limit = static_cast<long long>(before.size()) + failing.at +
                          (c.in_header ? failing.header_len / 2
                                       : failing.header_len + failing.body_len / 2);
        outbox out("filerec~");
        {
            page_file file(out);
            ASSERT_TRUE(file.open(f.path.c_str(), c.append ? O_WRONLY | O_APPEND
                                                           : O_WRONLY | O_TRUNC));
            FileSizeLimit full(limit);
            file.begin_stream();
            record([&](const ogg_page &page) { return file.write_header(page); },
                   [&](const ogg_page &page) { return file.write_audio(page); });
        }
        std::deque<outbox_item> lines;
        out.take(lines);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].kind, outbox_kind::error);
        EXPECT_EQ(lines[0].text, c.in_header ? "filerec~: could not write ogg header to file (-1)"
                                             : "filerec~: could not write ogg body to file (-1)");

        std::vector<unsigned char> data = contents(f.path);
        ASSERT_GE(data.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), data.begin()));
        std::vector<unsigned char> stream(data.begin() + static_cast<long>(before.size()),
                                          data.end());
        if (c.kept == 0) {
            EXPECT_TRUE(stream.empty()) << stream.size();
            continue;
        }
        const Written &last = layout[static_cast<size_t>(first_audio + c.kept - 1)];
        EXPECT_EQ(static_cast<long long>(stream.size()),
                  last.at + last.header_len + last.body_len);
        checked_stream s = vorbis_check(stream);
        EXPECT_TRUE(s.clean);
        ASSERT_EQ(s.pages.size(), static_cast<size_t>(first_audio + c.kept));
        for (size_t i = 0; i < s.pages.size(); i++)
            EXPECT_EQ(s.pages[i].end_of_stream, i + 1 == s.pages.size()) << i;
        // A decoder gives back every frame up to the marked page's granule position.
        EXPECT_EQ(static_cast<long long>(s.pcm.at(0).size()), s.pages.back().granule);
    }
}

// O_NONBLOCK serves the open alone: a named pipe without a reader fails at once, and once a
// reader is there the descriptor blocks, so that a page waits for room instead of failing.
TEST(PageFile, APipeOpensOnlyWithAReaderAndThenBlocks)
{
    TempFile f;
    unlink(f.path.c_str());
    ASSERT_EQ(mkfifo(f.path.c_str(), 0600), 0);
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK;
    EXPECT_EQ(page_file_open(f.path.c_str(), flags), -1);
    int reader = open(f.path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int fd = page_file_open(f.path.c_str(), flags);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    close(reader);
}

// Tags or settings sent before any audio: the stream's header pages go out again, and the
// next stream's take their place, in either open mode; a stream with audio in the file, or a
// file that cannot be cut (a pipe), is left alone.
TEST(PageFile, TakesBackAStreamThatHasNoAudioYet)
{
    Page earlier = make_page(77, 2), header = make_page(78, 1), audio = make_page(78, 3);
    for (bool appending : {true, false}) {
        SCOPED_TRACE(appending ? "append" : "truncate");
        TempFile f;
        outbox out("filerec~");
        page_file file(out);
        if (appending) {
            int fd = open(f.path.c_str(), O_WRONLY);
            append(fd, earlier);
            close(fd);
            ASSERT_TRUE(file.open(f.path.c_str(), O_WRONLY | O_APPEND));
        }
        else {
            // Without O_APPEND the writes go where the offset stands, which the cut must move.
            ASSERT_TRUE(file.open(f.path.c_str(), O_WRONLY | O_TRUNC));
            file.begin_stream();
            ASSERT_EQ(file.write_header(earlier.page()), 0);
        }
        std::vector<unsigned char> before = contents(f.path);
        file.begin_stream();
        ASSERT_EQ(file.write_header(header.page()), 0);
        EXPECT_TRUE(file.take_back_stream());
        EXPECT_EQ(contents(f.path), before);
        file.begin_stream();
        ASSERT_EQ(file.write_header(header.page()), 0);
        ASSERT_EQ(file.write_audio(audio.page()), 0);
        EXPECT_FALSE(file.take_back_stream());
        std::vector<unsigned char> data = contents(f.path);
        EXPECT_EQ(data.size(), before.size() + header.header.size() + header.body.size() +
                                   audio.header.size() + audio.body.size());
        EXPECT_EQ(read_pages(data).size(), 3u);
    }
    TempFile f;
    unlink(f.path.c_str());
    ASSERT_EQ(mkfifo(f.path.c_str(), 0600), 0);
    int reader = open(f.path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    outbox out("filerec~");
    page_file file(out);
    ASSERT_TRUE(file.open(f.path.c_str(), O_WRONLY | O_NONBLOCK));
    file.begin_stream();
    ASSERT_EQ(file.write_header(header.page()), 0);
    EXPECT_FALSE(file.take_back_stream());
    file.close();
    close(reader);
}

TEST(PageFile, CreatesFilesThatTheUmaskLeavesUnexecutable)
{
    TempFile f;
    unlink(f.path.c_str());
    mode_t old = umask(022);
    int fd = page_file_open(f.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK);
    umask(old);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}
