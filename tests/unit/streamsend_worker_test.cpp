#include "objects/streamsend/streamsend_worker.h"

#include "outbox_lines.h"
#include "vorbis_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The object's core as streamsend_new sets it up (two inlets, the default buffer, Pd at
// 44100 Hz), with our end of a socket pair as its connection to the server. The test's
// thread plays the worker, which holds the busy mark of a connection under way.
struct Sender {
    outbox box{"streamsend~"};
    streamsend_core c;
    int status_outlet = 0, pages_outlet = 0; // only their addresses stand for the outlets
    int server = -1;
    size_t played = 0; // frames written into the ring

    Sender()
    {
        EXPECT_TRUE(streamsend_core_setup(c, 2, streamsend_capacity(0, 2)));
        c.box = &box;
        c.status_outlet = &status_outlet;
        c.pages_outlet = &pages_outlet;
        c.texts.password = "pw";
        c.texts.mountpoint = "live.ogg";
        c.worker.request = vk_request::busy;
        connect();
    }
    ~Sender() { close(server); }

    // A new connection, as a dial leaves it.
    void connect()
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
        connection_close(c.link);
        connection_adopt(c.link, pair[0]);
        c.link.official = "radio.example";
        if (server >= 0)
            close(server);
        server = pair[1];
    }

    // What the server has received since the last look.
    std::string received()
    {
        std::string bytes;
        char chunk[65536];
        for (ssize_t n; (n = recv(server, chunk, sizeof chunk, 0)) > 0;)
            bytes.append(chunk, static_cast<size_t>(n));
        return bytes;
    }

    // `frames` frames of the inlets into the ring, as the signal routine writes them.
    void play(int frames)
    {
        std::vector<float> left(static_cast<size_t>(frames)), right(left.size());
        for (size_t k = 0; k < left.size(); k++) {
            left[k] = 0.5f * std::sin(0.06f * static_cast<float>(played + k));
            right[k] = 0.5f * std::sin(0.09f * static_cast<float>(played + k));
        }
        const float *vectors[] = {left.data(), right.data()};
        ASSERT_TRUE(c.ring->write_frames(vectors, 2, frames));
        played += left.size();
    }

    streamsend_login login() const { return streamsend_login_of(c); }
};

// The values handed to `outlet`.
std::vector<float> values_of(const outbox_seen &seen, const int &outlet)
{
    std::vector<float> values;
    for (const auto &sent : seen.outlets)
        if (sent.first == &outlet)
            values.push_back(sent.second);
    return values;
}

std::vector<unsigned char> bytes_of(const std::string &text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The whole pages in `bytes`, in order.
std::vector<checked_page> pages_in(const std::string &bytes)
{
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char *buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer);
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    std::vector<checked_page> pages;
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) == 1)
        pages.push_back({ogg_page_granulepos(&page), ogg_page_eos(&page) != 0,
                         ogg_page_serialno(&page)});
    ogg_sync_clear(&sync);
    return pages;
}

} // namespace

// The server's answer to the login decides: a 2xx status, an old server's "OK" or its
// silence log in; a refusal keeps its status for the retry, and a close without a word is
// no answer. A login value with a line break never leaves.
TEST(StreamsendLogin, TheServersAnswer)
{
    const std::string refused = "E streamsend~: login refused by the server: ";
    struct Case {
        const char *name;
        std::string mountpoint;
        std::string answer;
        bool closes;
        bool logged_in;
        streamsend_ending ending;
        int status;
        std::string last_line;
    };
    const std::string logged = "streamsend~: logged in to http://radio.example:8000/live.ogg";
    const Case cases[] = {
        {"accepted", "live.ogg", "HTTP/1.0 200 OK\r\n\r\n", false, true, ENDING_NO_ANSWER, -1,
         logged},
        {"Icecast's source answer", "live.ogg", "ICE/1.0 200 OK\r\n", false, true,
         ENDING_NO_ANSWER, -1, logged},
        {"an old server's OK", "live.ogg", "OK2\r\n", true, true, ENDING_NO_ANSWER, -1, logged},
        {"an old server's silence", "live.ogg", "", false, true, ENDING_NO_ANSWER, -1, logged},
        {"wrong password", "live.ogg", "HTTP/1.0 401 Authentication Required\r\n\r\n", false,
         false, ENDING_REFUSED, 401, refused + "HTTP/1.0 401 Authentication Required"},
        {"mount in use", "live.ogg", "HTTP/1.0 403 Mountpoint in use\r\n\r\n", true, false,
         ENDING_REFUSED, 403, refused + "HTTP/1.0 403 Mountpoint in use"},
        {"no status", "live.ogg", "HTTP/1.0 2001 OK\r\n", true, false, ENDING_REFUSED, -1,
         refused + "HTTP/1.0 2001 OK"},
        {"closed at once", "live.ogg", "", true, false, ENDING_NO_ANSWER, -1,
         "E streamsend~: login refused: the server closed the connection"},
        {"a line break in the mount", "a\nb", "HTTP/1.0 200 OK\r\n\r\n", false, false,
         ENDING_SETTINGS, -1, "E streamsend~: a login value holds a line break, not logging in"},
    };
    for (const Case &k : cases) {
        Sender s;
        s.c.texts.mountpoint = k.mountpoint;
        send(s.server, k.answer.data(), k.answer.size(), MSG_NOSIGNAL);
        if (k.closes)
            shutdown(s.server, SHUT_WR);
        const streamsend_login login = s.login();
        bool logged_in = streamsend_log_in(s.c, login, false, 8000, nullptr);
        EXPECT_EQ(logged_in, k.logged_in) << k.name;
        EXPECT_EQ(s.c.link.fd >= 0, k.logged_in) << k.name << ": the link stays open once in";
        if (!k.logged_in) {
            EXPECT_EQ(s.c.ending, k.ending) << k.name;
            EXPECT_EQ(s.c.ending_status, k.status) << k.name;
        }
        outbox_seen seen = outbox_take(s.box);
        ASSERT_EQ(seen.lines.size(), 2u) << k.name;
        EXPECT_EQ(seen.lines[0], "streamsend~: logging in to IceCast2 server...") << k.name;
        EXPECT_EQ(seen.lines[1], k.last_line) << k.name;
        const bool sent = k.ending != ENDING_SETTINGS;
        EXPECT_EQ(s.received(), sent ? streamsend_login_header(login) : "") << k.name;
    }
}

// After an attempt or a connection ends by itself, reconnect 1 tries again when the ending
// may pass, and says why not otherwise; a disconnect that came meanwhile ends it all.
TEST(StreamsendRetry, WhetherAnEndingIsTriedAgain)
{
    struct Case {
        bool reconnect;
        vk_request request;
        streamsend_ending ending;
        int status;
        bool again;
        const char *line; // nullptr: none
    };
    const Case cases[] = {
        {false, vk_request::busy, ENDING_LOST, -1, false, nullptr},
        {true, vk_request::busy, ENDING_LOST, -1, true, nullptr},
        {true, vk_request::busy, ENDING_UNREACHABLE, -1, true, nullptr},
        {true, vk_request::busy, ENDING_REFUSED, 403, true, nullptr},
        {true, vk_request::busy, ENDING_REFUSED, 401, false,
         "streamsend~: not reconnecting: the server refused the password"},
        {true, vk_request::busy, ENDING_REFUSED, 404, false,
         "streamsend~: not reconnecting: the server refused the login"},
        {true, vk_request::busy, ENDING_SETTINGS, -1, false,
         "streamsend~: not reconnecting: the settings were refused"},
        {true, vk_request::busy, ENDING_UNTRUSTED, -1, false,
         "streamsend~: not reconnecting: the server's certificate is not trusted"},
        {true, vk_request::close, ENDING_LOST, -1, false, nullptr},
    };
    for (const Case &k : cases) {
        Sender s;
        connection_close(s.c.link);
        worker_lock lock(s.c.worker.mutex);
        s.c.reconnect = k.reconnect;
        s.c.worker.request = k.request;
        s.c.ending = k.ending;
        s.c.ending_status = k.status;
        streamsend_close(s.c, lock);
        const std::string name = std::to_string(k.ending) + " " + std::to_string(k.status);
        EXPECT_EQ(s.c.retrying, k.again) << name;
        EXPECT_EQ(s.c.off_air.load(), k.again) << name;
        // Trying again, the request stays the worker's own, so that any message ends the pause.
        EXPECT_EQ(s.c.worker.request, k.again ? vk_request::busy : vk_request::nothing) << name;
        EXPECT_EQ(s.c.writing.load(), false) << name;
        outbox_seen seen = outbox_take(s.box);
        EXPECT_EQ(seen.lines, k.line ? std::vector<std::string>{k.line}
                                     : std::vector<std::string>{})
            << name;
        EXPECT_EQ(values_of(seen, s.status_outlet), std::vector<float>{0}) << name;
    }
}

// Off the air, each try waits longer than the last, up to 30 s; the status stays 0 without a
// 0 for every failed try; back on the air, the line counts the tries and the audio dropped;
// reconnect 0 between tries ends them.
TEST(StreamsendRetry, TheTriesAndTheWayBack)
{
    Sender s;
    connection_close(s.c.link);
    worker_lock lock(s.c.worker.mutex);
    s.c.reconnect = true;
    s.c.ending = ENDING_LOST;
    streamsend_close(s.c, lock);
    ASSERT_TRUE(s.c.retrying);
    outbox_take(s.box);
    const int seconds[] = {1, 2, 4, 8, 16, 30, 30};
    for (int k = 0; k < 7; k++) {
        // A message (a new password, say) asks for the try now instead of at the pause's end.
        s.c.retry_now = true;
        ASSERT_TRUE(streamsend_retry_wait(s.c, lock));
        EXPECT_EQ(s.c.worker.request, vk_request::connect);
        // The try finds no server.
        s.c.worker.request = vk_request::busy;
        s.c.ending = ENDING_UNREACHABLE;
        streamsend_close(s.c, lock);
        outbox_seen seen = outbox_take(s.box);
        EXPECT_EQ(seen.lines, std::vector<std::string>{"streamsend~: reconnecting in " +
                                                       std::to_string(seconds[k]) + " s (try " +
                                                       std::to_string(k + 1) + ")"});
        EXPECT_TRUE(seen.outlets.empty()) << "try " << k + 1;
        EXPECT_TRUE(s.c.retrying);
    }

    // The eighth try logs in: the stream begins with the audio from then on.
    s.c.retry_now = true;
    ASSERT_TRUE(streamsend_retry_wait(s.c, lock));
    s.c.worker.request = vk_request::busy;
    s.c.off_air_frames.store(4096);
    s.connect();
    ASSERT_TRUE(streamsend_on_air(s.c, lock));
    EXPECT_FALSE(s.c.retrying);
    EXPECT_FALSE(s.c.off_air.load());
    EXPECT_TRUE(s.c.writing.load());
    outbox_seen seen = outbox_take(s.box);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{
                              "streamsend~: reconnecting in 30 s (try 8)",
                              "streamsend~: ogg/vorbis encoder initialised",
                              "streamsend~: back on the air after 8 tries, 4096 frames dropped "
                              "meanwhile"}));
    EXPECT_EQ(values_of(seen, s.status_outlet), std::vector<float>{1});

    // Lost again, and reconnect 0 before the first try.
    s.c.ending = ENDING_LOST;
    streamsend_close(s.c, lock);
    ASSERT_TRUE(s.c.retrying);
    s.c.reconnect = false;
    EXPECT_FALSE(streamsend_retry_wait(s.c, lock));
    EXPECT_FALSE(s.c.retrying);
    EXPECT_FALSE(s.c.off_air.load());
    EXPECT_EQ(s.c.worker.request, vk_request::nothing);
    seen = outbox_take(s.box);
    ASSERT_FALSE(seen.lines.empty());
    EXPECT_EQ(seen.lines.back(), "streamsend~: reconnection stopped");
}

// Each page reaches the server once the next page's audio is in, as it would page by page:
// the worker encodes two pages per wake, sends the first at once and holds the second. So
// every page goes out about half a second of audio after its end, and the same time after
// it on every page (a listener that follows our clock measures the delay as pages come), one
// page per server's cut. The page count takes in only the pages sent, and at the close the
// held page, the ring's rest and the stream's end.
TEST(StreamsendPages, EveryPageGoesOutTheSameHalfSecondAfterItsEnd)
{
    Sender s;
    const long long half = 22050; // the server's page at 44100 Hz
    // Few bytes to a page, so that libogg makes no page of its own between two cuts.
    s.c.settings.quality = -0.1f;
    worker_lock lock(s.c.worker.mutex);
    ASSERT_TRUE(streamsend_on_air(s.c, lock));
    std::string stream = s.received();
    const size_t header_pages = pages_in(stream).size();
    ASSERT_GE(header_pages, 2u);
    outbox_take(s.box);

    long long last_end = 0;
    std::vector<long long> waits; // the frames played after each page's end when it went out
    bool held_seen = false;
    // Five seconds of Pd's blocks, and the worker's turns after each until it would sleep.
    for (int block = 0; block < 5 * 44100 / 64; block++) {
        s.play(64);
        int wait_ms = 0;
        for (int turn = 0; turn < 8; turn++) {
            streamsend_turn t = streamsend_stream_turn(s.c, lock, &wait_ms);
            ASSERT_NE(t, streamsend_turn::ended);
            if (t == streamsend_turn::wait)
                break;
            std::string sent = s.received();
            for (const checked_page &p : pages_in(sent)) {
                EXPECT_GT(p.granule - last_end, half) << "page " << waits.size();
                EXPECT_LE(p.granule - last_end, half + 2048) << "page " << waits.size();
                last_end = p.granule;
                waits.push_back(static_cast<long long>(s.played) - p.granule);
            }
            stream += sent;
            held_seen = held_seen || !s.c.held.empty();
            EXPECT_EQ(s.c.pages_sent, static_cast<long>(waits.size()));
        }
        ASSERT_GT(wait_ms, 0);
    }
    ASSERT_GE(waits.size(), 8u);
    EXPECT_TRUE(held_seen);
    for (size_t k = 0; k < waits.size(); k++) {
        EXPECT_GE(waits[k], half - 2048) << "page " << k << " went out early";
        EXPECT_LE(waits[k], half + 6144) << "page " << k << " went out late";
    }
    auto [least, most] = std::minmax_element(waits.begin() + 1, waits.end());
    EXPECT_LE(*most - *least, 1024) << "the pages' wait swings";

    // A disconnect: the rest goes out and the stream ends with the last frame played.
    s.c.worker.request = vk_request::close;
    streamsend_close(s.c, lock);
    stream += s.received();
    checked_stream all = vorbis_check(bytes_of(stream));
    EXPECT_TRUE(all.clean);
    ASSERT_FALSE(all.pages.empty());
    EXPECT_TRUE(all.pages.back().end_of_stream);
    for (size_t k = 1; k < all.pages.size(); k++)
        EXPECT_GE(all.pages[k].granule, all.pages[k - 1].granule) << "page " << k;
    EXPECT_EQ(all.pages.back().granule, static_cast<long long>(s.played));
    outbox_seen seen = outbox_take(s.box);
    std::vector<float> counts = values_of(seen, s.pages_outlet);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), static_cast<float>(all.pages.size() - header_pages));
    EXPECT_EQ(values_of(seen, s.status_outlet), std::vector<float>{0});
    EXPECT_EQ(seen.lines, std::vector<std::string>{"streamsend~: connection closed"});
}
