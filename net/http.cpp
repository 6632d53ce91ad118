/*
 * Splits a status line into protocol and code, giving a default http_status for malformed input.
 */
#include "net/http.h"

http_status http_status_line(const std::string &line)
{
    if (line.compare(0, 5, "HTTP/") != 0 && line.compare(0, 4, "ICE/") != 0)
        return {};
    size_t at = line.find(' ');
    // Ensures three characters follow the blank before the loop reads them.
    if (at == std::string::npos || line.size() < at + 4)
        return {};
    int code = 0;
    for (size_t k = at + 1; k < at + 4; k++) {
        if (line[k] < '0' || line[k] > '9')
            return {};
        // "403" grows as 4, 40, 403.
        code = code * 10 + (line[k] - '0');
    }
    if (line.size() > at + 4 && line[at + 4] != ' ')
        return {};
    return {line.substr(0, at), code};
}
