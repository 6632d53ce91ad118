/*
 * Decides whether a failed connection deserves another try, and how long to wait before it.
 */
#include "objects/streamsend/streamsend_retry.h"

bool streamsend_may_pass(streamsend_ending ending, int status)
{
    switch (ending) {
    case ENDING_LOST:
    case ENDING_UNREACHABLE:
    case ENDING_NO_ANSWER:
        return true;
    case ENDING_REFUSED:
        return status == 403 || status == 408 || status == 429 || (status >= 500 && status <= 599);
    case ENDING_SETTINGS:
    case ENDING_UNTRUSTED:
        break;
    }
    return false;
}

int streamsend_retry_delay_ms(int n)
{
    constexpr int first_ms = 1000, last_ms = 30000;
    int ms = first_ms;
    // Try 5 waits 16000 ms; try 6 reaches 32000, cut to 30000. Stopping there prevents overflow.
    for (int k = 1; k < n && ms < last_ms; k++)
        ms *= 2;
    return ms < last_ms ? ms : last_ms;
}
