#include "objects/streamsend/streamsend_retry.h"

#include <gtest/gtest.h>

TEST(StreamsendRetry, PauseBeforeEachTry)
{
    const int want[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (int n = 1; n <= 8; n++)
        EXPECT_EQ(streamsend_retry_delay_ms(n), want[n - 1]) << n;
    // A station off the air for days keeps its 30 s, whatever the count.
    EXPECT_EQ(streamsend_retry_delay_ms(1000000), 30000);
    EXPECT_EQ(streamsend_retry_delay_ms(0), 1000);
}

TEST(StreamsendRetry, WhichEndingsAreTriedAgain)
{
    struct Case { streamsend_ending ending; int status; bool again; };
    const Case cases[] = {
        {ENDING_LOST, -1, true},
        {ENDING_UNREACHABLE, -1, true},
        {ENDING_NO_ANSWER, -1, true},
        // "Mountpoint in use" until the server drops the old source; the source limit.
        {ENDING_REFUSED, 403, true},
        {ENDING_REFUSED, 408, true},
        {ENDING_REFUSED, 429, true},
        {ENDING_REFUSED, 500, true},
        {ENDING_REFUSED, 503, true},
        {ENDING_REFUSED, 599, true},
        // A wrong password stays wrong; so do a rejected path and answers of no known kind.
        {ENDING_REFUSED, 401, false},
        {ENDING_REFUSED, 400, false},
        {ENDING_REFUSED, 404, false},
        {ENDING_REFUSED, 415, false},
        {ENDING_REFUSED, 600, false},
        {ENDING_REFUSED, -1, false},
        {ENDING_SETTINGS, -1, false},
        {ENDING_UNTRUSTED, -1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(streamsend_may_pass(c.ending, c.status), c.again)
            << c.ending << " " << c.status;
}
