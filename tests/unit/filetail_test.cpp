#include "filetail.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A file in the temporary folder, removed at the end.
struct TempFile {
    std::string path;
    TempFile()
    {
        char name[] = "/tmp/filetail_testXXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
};

std::vector<unsigned char> contents(const std::string &path)
{
    std::vector<unsigned char> out;
    int fd = open(path.c_str(), O_RDONLY);
    unsigned char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0)
        out.insert(out.end(), b, b + n);
    close(fd);
    return out;
}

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
