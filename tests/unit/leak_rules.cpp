// The leak checker's rules for the unit tests, all in one binary. Each names a library's own
// losses, out of our reach; the libraries have no frame pointers, so a report's stack ends in
// them and the match is by module.
//
// libvorbisfile 1.3.7 loses the first link's serial number list (one long) when ov_open fails
// after it has read a page. libvorbisenc 1.3.7 loses a table of every six-channel set-up (the
// decoder tests encode 5.1 files).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvorbisfile.so\nleak:libvorbisenc.so\n";
}
