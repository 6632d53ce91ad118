#include "objects/filerec/filerec_worker.h"
#include "test_files.h"
#include "vorbis_check.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const double TONE_HZ = 1000;
// Three times full scale: what reaches the file must have been clipped.
const float TONE_LEVEL = 3;

vorbis_settings stream_format(int rate, int channels)
{
    vorbis_settings s;
    s.rate = rate;
    s.channels = channels;
    return s;
}

// One filerec~ without Pd: the session, the ring its signal routine would write, and the
// outbox its worker reports to. run() carries out what is queued on the calling thread, as
// the worker would, and returns once every command is done.
struct Recorder {
    explicit Recorder(int host, double ring_seconds = 8) : host_rate(host)
    {
        EXPECT_TRUE(ring->allocate(static_cast<size_t>(2 * host * ring_seconds)));
        EXPECT_TRUE(filerec_session_setup(s, ring));
    }

    void queue(filerec_command c)
    {
        c.position = ring->write_position();
        filerec_queue(s, std::move(c));
    }
    // The file from here on, which the main thread answers for (or not: it closed it since).
    void file(int fd, bool main_answers = true)
    {
        filerec_command c{filerec_op::file};
        c.fd = fd;
        c.generation = 1;
        {
            worker_lock lock(s.worker.mutex);
            s.main_generation = main_answers ? 1 : 2;
        }
        queue(std::move(c));
    }
    void stream(filerec_op op, const vorbis_settings &settings, const std::string &title)
    {
        filerec_command c{op};
        c.setup.settings = settings;
        c.setup.tags[0] = title; // TITLE comes first in TAG_HEADER_ORDER
        c.setup.host_rate = static_cast<float>(host_rate);
        queue(std::move(c));
    }
    void op(filerec_op what) { queue(filerec_command{what}); }
    // The tone on the left inlet and its inverse on the right, in Pd's blocks.
    void feed(long frames)
    {
        float left[64], right[64];
        for (long done = 0; done < frames; done += 64) {
            int n = static_cast<int>(std::min<long>(64, frames - done));
            for (int k = 0; k < n; k++) {
                left[k] = TONE_LEVEL * static_cast<float>(
                    std::sin(2 * M_PI * TONE_HZ * static_cast<double>(fed + k) / host_rate));
                right[k] = -left[k];
            }
            const float *vectors[2] = {left, right};
            ASSERT_TRUE(ring->write_frames(vectors, 2, n));
            fed += n;
        }
    }
    void run()
    {
        {
            worker_lock lock(s.worker.mutex);
            s.worker.request = vk_request::quit;
        }
        filerec_work(s);
    }
    std::vector<outbox_item> taken()
    {
        std::deque<outbox_item> items;
        out->take(items);
        return {items.begin(), items.end()};
    }

    int host_rate;
    long fed = 0;
    std::shared_ptr<outbox> out = std::make_shared<outbox>("filerec~");
    char page_outlet = 0, report_clock = 0; // only their addresses count
    std::shared_ptr<sample_ring> ring = std::make_shared<sample_ring>();
    filerec_session s{out, &page_outlet, &report_clock};
};

std::vector<std::string> lines_of(const std::vector<outbox_item> &items)
{
    std::vector<std::string> out;
    for (const outbox_item &item : items)
        if (item.kind == outbox_kind::post || item.kind == outbox_kind::error)
            out.push_back((item.kind == outbox_kind::error ? "error: " : "") + item.text);
    return out;
}

// One link of a file as libvorbisfile reads it.
struct Link {
    long rate = 0;
    int channels = 0;
    long long frames = 0; // ov_pcm_total
    std::string title;
    std::vector<float> left, right;
};

std::vector<Link> decode(const std::string &path)
{
    OggVorbis_File vf;
    std::vector<Link> links;
    if (ov_fopen(path.c_str(), &vf) != 0) {
        ADD_FAILURE() << "libvorbisfile cannot open the file";
        return links;
    }
    links.resize(static_cast<size_t>(ov_streams(&vf)));
    for (size_t i = 0; i < links.size(); i++) {
        int link = static_cast<int>(i);
        links[i].rate = ov_info(&vf, link)->rate;
        links[i].channels = ov_info(&vf, link)->channels;
        links[i].frames = ov_pcm_total(&vf, link);
        if (const char *title = vorbis_comment_query(ov_comment(&vf, link), "TITLE", 0))
            links[i].title = title;
    }
    float **pcm;
    int link = 0;
    long n;
    while ((n = ov_read_float(&vf, &pcm, 4096, &link)) != 0) {
        if (n < 0) {
            ADD_FAILURE() << "a hole or a damaged page: " << n;
            continue;
        }
        Link &l = links.at(static_cast<size_t>(link));
        l.left.insert(l.left.end(), pcm[0], pcm[0] + n);
        if (l.channels == 2)
            l.right.insert(l.right.end(), pcm[1], pcm[1] + n);
    }
    ov_clear(&vf);
    return links;
}

// The file's pages that carry audio: all but the header pages, whose granule position is 0.
int audio_pages(const std::vector<unsigned char> &data)
{
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    char *buffer = ogg_sync_buffer(&oy, static_cast<long>(data.size()));
    std::copy(data.begin(), data.end(), buffer);
    ogg_sync_wrote(&oy, static_cast<long>(data.size()));
    int pages = 0;
    ogg_page og;
    while (ogg_sync_pageout(&oy, &og) == 1)
        pages += ogg_page_granulepos(&og) != 0;
    ogg_sync_clear(&oy);
    return pages;
}

// The scheduling state (R, S, D, ...) of this process's thread named `name`, or 0.
char thread_state(const std::string &name)
{
    char state = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *task = tasks ? readdir(tasks) : nullptr) {
        std::string folder = std::string("/proc/self/task/") + task->d_name;
        std::ifstream comm(folder + "/comm");
        std::string line;
        if (!std::getline(comm, line) || line != name)
            continue;
        std::ifstream stat(folder + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t at = text.rfind(") ");
        if (at != std::string::npos && at + 2 < text.size())
            state = text[at + 2];
    }
    if (tasks)
        closedir(tasks);
    return state;
}

// The lines of one stream as the worker says them.
std::vector<std::string> stream_lines(int host, const vorbis_settings &s)
{
    std::vector<std::string> out;
    if (s.rate != host)
        out.push_back("filerec~: resampling from " + std::to_string(host) + " Hz to " +
                      std::to_string(s.rate) + " Hz");
    out.push_back("filerec~: ogg/vorbis encoder (re)initialised");
    return out;
}

} // namespace

// A setting sent while recording ends the stream where it came and begins the next with it:
// each link holds the frames of its stretch of Pd's audio at its own rate (a converted one
// drained of what the resampler held back), the tone at its pitch, clipped, and its own tags.
// The right outlet counts every audio page the file got.
TEST(FilerecWorker, ASettingWhileRecordingBeginsALinkAtItsOwnRate)
{
    struct Case {
        const char *name;
        int host;
        vorbis_settings first, second;
        long first_frames, second_frames;
    };
    const Case cases[] = {
        {"Pd's rate, then up to 48 kHz", 44100, stream_format(44100, 2), stream_format(48000, 2),
         44100, 66150},
        {"converted to 32 kHz, then to 22.05 kHz, mono", 48000, stream_format(32000, 1),
         stream_format(22050, 1), 48000, 24000},
        // Three seconds: libvorbisfile 1.3.7 plays nothing of a chain's first link whose
        // audio is one page.
        {"down to 8 kHz, then back at Pd's rate", 44100, stream_format(8000, 2),
         stream_format(44100, 1), 3 * 44100, 44100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFile f;
        Recorder r(c.host);
        r.file(page_file_open(f.path.c_str(), O_WRONLY | O_TRUNC));
        r.stream(filerec_op::begin, c.first, "first");
        r.stream(filerec_op::ensure, c.first, "first"); // start
        r.feed(c.first_frames);
        r.stream(filerec_op::restart, c.second, "second");
        r.feed(c.second_frames);
        r.op(filerec_op::end);
        r.op(filerec_op::close);
        r.run();

        std::vector<std::string> want = stream_lines(c.host, c.first);
        want.push_back("filerec~: ogg/vorbis encoder closed");
        for (const std::string &line : stream_lines(c.host, c.second))
            want.push_back(line);
        want.push_back("filerec~: ogg/vorbis encoder closed");
        std::vector<outbox_item> items = r.taken();
        EXPECT_EQ(lines_of(items), want);

        std::vector<Link> links = decode(f.path);
        ASSERT_EQ(links.size(), 2u);
        const vorbis_settings *settings[2] = {&c.first, &c.second};
        const long fed[2] = {c.first_frames, c.second_frames};
        const char *titles[2] = {"first", "second"};
        for (size_t i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            const Link &l = links[i];
            EXPECT_EQ(l.rate, settings[i]->rate);
            EXPECT_EQ(l.channels, settings[i]->channels);
            EXPECT_EQ(l.title, titles[i]);
            double frames = static_cast<double>(fed[i]) * settings[i]->rate / c.host;
            EXPECT_NEAR(static_cast<double>(l.frames), frames, settings[i]->rate == c.host ? 0 : 1);
            EXPECT_EQ(static_cast<long long>(l.left.size()), l.frames);
            EXPECT_NEAR(pitch_hz(l.left, l.rate), TONE_HZ, TONE_HZ * 0.01);
            EXPECT_LT(peak(l.left), 1.5f);
            if (l.channels == 2) {
                EXPECT_NEAR(pitch_hz(l.right, l.rate), TONE_HZ, TONE_HZ * 0.01);
                EXPECT_LT(peak(l.right), 1.5f);
            }
        }

        std::vector<float> counts;
        for (const outbox_item &item : items)
            if (item.kind == outbox_kind::outlet) {
                EXPECT_EQ(item.target, &r.page_outlet);
                counts.push_back(item.value);
            }
        ASSERT_FALSE(counts.empty());
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        EXPECT_EQ(counts.back(), static_cast<float>(audio_pages(contents(f.path))));
    }
}

// A disk that fills while the worker writes, in the audio or in the drain at the stream's
// end: one error line, the file closed with whole pages and its last one marked as the end,
// and the 0 of the left outlet due through the object's clock, unless the main thread has
// closed that file since (it sent its own then). The audio after it is dropped in silence.
TEST(FilerecWorker, AFullDiskClosesTheFileOnWholePagesAndAsksForItsZero)
{
    struct Case {
        const char *name;
        vorbis_settings settings;
        bool in_drain;     // the disk fills in the drain, or while recording
        bool main_answers; // the file is still the one the main thread has open
    };
    const Case cases[] = {
        {"stereo at Pd's rate, while recording", stream_format(44100, 2), false, true},
        {"mono converted, while recording", stream_format(32000, 1), false, true},
        {"converted, in the drain", stream_format(48000, 2), true, true},
        {"a file the main thread has closed since", stream_format(44100, 2), false, false},
    };
    const long frames = 4 * 44100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same recording on a disk that does not fill: how large the file is once the
        // audio is in, and once the stream has ended.
        long long audio_in = 0, ended = 0;
        {
            TempFile f;
            Recorder r(44100);
            r.file(page_file_open(f.path.c_str(), O_WRONLY | O_TRUNC));
            r.stream(filerec_op::begin, c.settings, "t");
            r.feed(frames);
            r.queue(filerec_command{filerec_op::say});
            r.run();
            audio_in = static_cast<long long>(contents(f.path).size());
            r.op(filerec_op::end);
            r.op(filerec_op::close);
            r.run();
            ended = static_cast<long long>(contents(f.path).size());
        }
        ASSERT_LT(audio_in + 100, ended);
        long long limit = c.in_drain ? (audio_in + ended) / 2 : audio_in * 3 / 4;

        TempFile f;
        Recorder r(44100);
        {
            FileSizeLimit full(limit);
            r.file(page_file_open(f.path.c_str(), O_WRONLY | O_TRUNC), c.main_answers);
            r.stream(filerec_op::begin, c.settings, "t");
            r.feed(frames);
            r.op(filerec_op::end);
            r.op(filerec_op::close);
            r.run();
        }
        std::vector<outbox_item> items = r.taken();
        std::vector<std::string> lines = lines_of(items);
        // The drain's failure ends the stream before the file; otherwise the stream ends
        // later, without a file.
        std::vector<std::string> want = stream_lines(44100, c.settings);
        const char *closed[2] = {"filerec~: file closed due to an error",
                                 "filerec~: ogg/vorbis encoder closed"};
        if (c.in_drain)
            std::swap(closed[0], closed[1]);
        want.push_back("");
        want.push_back(closed[0]);
        want.push_back(closed[1]);
        ASSERT_EQ(lines.size(), want.size()) << testing::PrintToString(lines);
        size_t failed = want.size() - 3;
        EXPECT_TRUE(std::regex_match(lines[failed],
                                     std::regex("error: filerec~: could not write ogg "
                                                "(header|body) to file \\(-1\\)")))
            << lines[failed];
        lines[failed] = "";
        EXPECT_EQ(lines, want);
        int clocks = 0;
        for (const outbox_item &item : items)
            if (item.kind == outbox_kind::clock) {
                EXPECT_EQ(item.target, &r.report_clock);
                clocks++;
            }
        EXPECT_EQ(clocks, c.main_answers ? 1 : 0);
        EXPECT_EQ(r.s.report_closed.load(), c.main_answers);
        EXPECT_FALSE(r.s.has_file);
        EXPECT_FALSE(r.s.has_stream);

        std::vector<unsigned char> data = contents(f.path);
        EXPECT_LE(static_cast<long long>(data.size()), limit);
        checked_stream s = vorbis_check(data);
        EXPECT_TRUE(s.clean);
        ASSERT_FALSE(s.pages.empty());
        for (size_t i = 0; i < s.pages.size(); i++)
            EXPECT_EQ(s.pages[i].end_of_stream, i + 1 == s.pages.size()) << i;
        EXPECT_EQ(static_cast<long long>(s.pcm.at(0).size()), s.pages.back().granule);
        EXPECT_GT(s.pages.back().granule, 0);
    }
}

// A disk that stalls (a pipe whose reader pauses) holds up the worker's write, never the
// main thread: it can queue, and its wait for the worker gives up, while the write waits.
// Once the reader goes on, every frame and every line comes, in order.
TEST(FilerecWorker, AStalledWriteLeavesTheMainThreadFreeAndLosesNothing)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GE(fcntl(fds[0], F_SETPIPE_SZ, 4096), 4096);
    Recorder r(44100);
    filerec_session &s = r.s;
    const long frames = 3 * 44100;
    r.file(fds[1]);
    r.stream(filerec_op::begin, stream_format(44100, 2), "t");
    r.feed(frames);
    r.op(filerec_op::end);
    ASSERT_TRUE(worker_start(s.worker, "filerec_test", [&s] { filerec_work(s); }));

    // The worker sleeps in a write of audio pages (the header pages read out of its way),
    // with the rest of the stream still to go: while a command waits it sleeps nowhere else.
    std::vector<unsigned char> data;
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::seconds(20);
    bool stalled = false;
    while (!stalled && clock::now() < deadline) {
        int queued = 0;
        EXPECT_EQ(ioctl(fds[0], FIONREAD, &queued), 0);
        if (queued == 0 || thread_state("filerec_test") != 'S') {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        stalled = data.size() + static_cast<size_t>(queued) > 8192;
        if (!stalled) {
            std::vector<unsigned char> b(static_cast<size_t>(queued));
            EXPECT_EQ(read(fds[0], b.data(), b.size()), queued);
            data.insert(data.end(), b.begin(), b.end());
        }
    }
    EXPECT_TRUE(stalled);
    std::thread reader;
    auto read_the_rest = [&] {
        reader = std::thread([&] {
            unsigned char b[4096];
            for (ssize_t n; (n = read(fds[0], b, sizeof b)) > 0;)
                data.insert(data.end(), b, b + n);
        });
    };
    // A worker that held the mutex in its write would keep this wait going until the reader
    // goes on, that is for ever.
    worker_lock lock(s.worker.mutex, std::defer_lock);
    while (!lock.try_lock() && clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (lock.owns_lock()) {
        EXPECT_FALSE(worker_wait(s.worker, lock, 200, [&s] { return s.commands.empty(); }));
        lock.unlock();
        outbox_item said{outbox_kind::post, "filerec~: said during the stall"};
        EXPECT_TRUE(filerec_hold(s, said, r.ring->write_position()));
    } else {
        ADD_FAILURE() << "the worker holds its mutex while it waits for the disk";
        read_the_rest();
    }
    r.op(filerec_op::close);
    if (!reader.joinable())
        read_the_rest();
    reader.join();
    close(fds[0]);
    worker_quit(s.worker);

    EXPECT_EQ(lines_of(r.taken()),
              (std::vector<std::string>{"filerec~: ogg/vorbis encoder (re)initialised",
                                        "filerec~: ogg/vorbis encoder closed",
                                        "filerec~: said during the stall"}));
    checked_stream c = vorbis_check(data);
    EXPECT_TRUE(c.clean);
    ASSERT_FALSE(c.pages.empty());
    EXPECT_TRUE(c.pages.back().end_of_stream);
    EXPECT_EQ(static_cast<long>(c.pcm.at(0).size()), frames);
}
