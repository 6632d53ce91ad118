#pragma once
// What the files of streamplay~'s worker share, and nothing outside them includes:
// streamplay_worker.cpp (the requests and the connection's sequences), streamplay_reply.cpp
// (the reply, redirects and playlists), streamplay_ring.cpp (the links into the ring) and
// streamplay_follow.cpp (following the sender's clock, the fill step).
#include "net/url.h"
#include "objects/streamplay/streamplay_worker.h"

#include <string>

// A server silent this long while we wait for its reply or its stream has failed.
static constexpr int STREAMPLAY_SILENCE_MS = 10000;
static constexpr int STREAMPLAY_CONNECT_MS = 10000;

// streamplay_worker.cpp
streamdecoder_read streamplay_reader(streamplay_core &c, const net_cancel &cancelled);

// streamplay_reply.cpp
bool streamplay_child_connect(streamplay_core &c, web_url at, const std::string &cafile,
                              const net_cancel &cancelled);

// streamplay_ring.cpp
bool streamplay_drain_into_ring(streamplay_core &c, vk_resampler &r);
void streamplay_keep_newest(streamplay_core &c, size_t keep);
int streamplay_to_ring(streamplay_core &c, float **pcm, int frames);

// streamplay_follow.cpp
double streamplay_now_s();
void streamplay_follow_afresh(streamplay_core &c);
void streamplay_follow_settings(streamplay_core &c, worker_lock &);
size_t streamplay_follow_level(const streamplay_core &c);
