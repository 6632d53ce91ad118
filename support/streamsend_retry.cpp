/*
 * Decides whether a failed connection is worth another try and when: the reply's first line gives
 * a status, the ending and that status give the verdict, and the try's number gives the pause.
 */
#include "streamsend_retry.h"

int streamsend_reply_status(const std::string &line)
{
    if (line.compare(0, 5, "HTTP/") != 0 && line.compare(0, 4, "ICE/") != 0)
        return -1;
    size_t at = line.find(' ');
    if (at == std::string::npos || line.size() < at + 4)
        return -1;
    int status = 0;
    for (size_t k = at + 1; k < at + 4; k++) {
        if (line[k] < '0' || line[k] > '9')
            return -1;
        status = status * 10 + (line[k] - '0');
    }
    // "HTTP/1.0 4031" is no status of three digits.
    if (line.size() > at + 4 && line[at + 4] != ' ')
        return -1;
    return status;
}

bool streamsend_may_pass(streamsend_ending ending, int status)
{
    switch (ending) {
    case ENDING_LOST:
    case ENDING_UNREACHABLE:
    case ENDING_NO_ANSWER:
        return true;
    case ENDING_REFUSED:
        // Only a refusal looks at the status; -1, for a line without one, is not retried.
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
    // Stopping at the limit also keeps a large `n` from overflowing: the sixth try reaches 32000
    // and is cut to 30000.
    for (int k = 1; k < n && ms < last_ms; k++)
        ms *= 2;
    return ms < last_ms ? ms : last_ms;
}
