/*
 * Runs a table of response lines through http_status_line and checks the code and protocol
 * returned for each, with -1 and an empty protocol for a refused line.
 */
#include "net/http.h"

#include <gtest/gtest.h>

TEST(Http, StatusLines)
{
    struct Case { const char *line; const char *protocol; int code; };
    // The three digits must be followed by a space or the line's end: "HTTP/1.0 503" gives 503,
    // while "4031" and a tab right after 200 give -1.
    const Case cases[] = {
        {"HTTP/1.0 403 Forbidden", "HTTP/1.0", 403},
        {"HTTP/1.1 401 Authentication Required", "HTTP/1.1", 401},
        {"HTTP/1.0 503", "HTTP/1.0", 503},
        {"ICE/1.0 500 Internal Server Error", "ICE/1.0", 500},
        {"HTTP/2 302 Found", "HTTP/2", 302},
        {"HTTP/1.0 200 OK\tx", "HTTP/1.0", 200},
        // No status of three digits.
        {"HTTP/1.0 4031 Forbidden", "", -1},
        {"HTTP/1.0 40x", "", -1},
        {"HTTP/1.0 40", "", -1},
        {"HTTP/1.0 200\tOK", "", -1},
        {"HTTP/1.0", "", -1},
        // No protocol of the two.
        {"ICY 200 OK", "", -1},
        {"ERROR - Bad Password", "", -1},
        {"403 Forbidden", "", -1},
        {" HTTP/1.0 200 OK", "", -1},
        {"", "", -1},
    };
    for (const Case &c : cases) {
        http_status status = http_status_line(c.line);
        EXPECT_EQ(status.code, c.code) << c.line;
        EXPECT_EQ(status.protocol, c.protocol) << c.line;
    }
}
