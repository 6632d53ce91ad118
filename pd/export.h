#pragma once
// The library is built with hidden visibility; only the class setups are exported.
#define VK_EXPORT extern "C" __attribute__((visibility("default")))
