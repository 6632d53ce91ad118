#pragma once
// When streamsend~ tries again by itself after losing its server (reconnect 1), kept free of
// Pd so the unit tests can drive it: which endings may pass by themselves, and the pause
// before each try.
#include <string>

// How a connection or an attempt at one ended, as far as trying again goes.
enum streamsend_ending {
    ENDING_LOST,        // the server went away while streaming (a send failed or timed out)
    ENDING_UNREACHABLE, // no address, no connection, or a server that spoke before the login
    ENDING_NO_ANSWER,   // the login failed to go out, or the server closed without a word
    ENDING_REFUSED,     // the server answered the login with a refusal: see its status
    ENDING_SETTINGS,    // our own settings: the encoder or the login refused a value
    ENDING_UNTRUSTED,   // the server's certificate failed verification, or no trust file
};

// Whether an ending may pass by itself, so that trying again makes sense. A server that is
// down, restarting or out of reach may come back. Of the refusals, 403 may pass (Icecast's
// "Mountpoint in use" while it still holds a source that it has not yet noticed is gone, or
// its source limit), and so may 408, 429 and the 5xx; a wrong password (401), a path it
// rejects and answers it does not know do not, nor do our own settings.
bool streamsend_may_pass(streamsend_ending ending, int status);

// Milliseconds before try `n` (1 for the first after a loss): 1, 2, 4, 8 and 16 s, then
// 30 s for every further try.
int streamsend_retry_delay_ms(int n);
