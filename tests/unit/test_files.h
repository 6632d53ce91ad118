#pragma once
// Files for the tests of the code that writes them: a temporary file, its bytes, and a disk
// that fills at a given size.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

// A file in the temporary folder, removed at the end.
struct TempFile {
    std::string path;
    TempFile()
    {
        char name[] = "/tmp/vorbkit_testXXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
};

inline std::vector<unsigned char> contents(const std::string &path)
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

// Files stop growing at `limit` bytes, as on a disk that fills there: the write that crosses
// it is cut short and the next one fails (RLIMIT_FSIZE, with its signal ignored).
struct FileSizeLimit {
    rlimit saved;
    void (*handler)(int);
    explicit FileSizeLimit(long long limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved;
        r.rlim_cur = static_cast<rlim_t>(limit);
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, handler);
    }
};
