// What the objects need to know about how Pd runs.
#include "pd/vkpd.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

// Pd 0.53 exports no flag for batch mode; its own command line says it.
static bool host_read_batch()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at < all.size(); at += std::strlen(all.c_str() + at) + 1)
        if (std::strcmp(all.c_str() + at, "-batch") == 0)
            return true;
    return false;
}

bool vk_host_batch()
{
    static const bool batch = host_read_batch();
    return batch;
}
