#!/usr/bin/env bash
# Makes the seed inputs of fuzz/corpus/ from sounds synthesized here (ffmpeg, oggenc): a few
# KB each. The reply headers are those Icecast2 2.4.4 sends; icecast-2.4.4-live in the
# receiver's corpus is a real capture of a listener's first 12 KB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tone() { # NAME RATE CHANNELS SECONDS QUALITY [oggenc options]
  local name=$1 rate=$2 channels=$3 seconds=$4 quality=$5
  shift 5
  ffmpeg -v error -y -f lavfi -i "sine=frequency=440:duration=$seconds:sample_rate=$rate" \
    -ac "$channels" "$work/$name.wav"
  oggenc -Q -q "$quality" "$@" -o "$work/$name.ogg" "$work/$name.wav"
}
tone mono8k 8000 1 0.15 -1
tone stereo44 44100 2 0.1 0 -c "title=Seed" -c "artist=vorbkit"
tone quad48 48000 4 0.05 -1
tone six22 22050 6 0.05 -1
cat "$work/mono8k.ogg" "$work/stereo44.ogg" >"$work/chained.ogg"

files=$here/corpus/fileplay_open_fuzz
mkdir -p "$files"
for name in mono8k stereo44 quad48 six22 chained; do cp "$work/$name.ogg" "$files/$name.ogg"; done
head -c 3000 "$work/stereo44.ogg" >"$files/truncated.ogg"
head -c 200 "$work/mono8k.ogg" >"$files/first-page-cut.ogg"
printf 'RIFF not an ogg file at all\n' >"$files/garbage"
: >"$files/empty"

icecast_header() { # CONTENT-TYPE [STATUS]
  printf '%s\r\nServer: Icecast 2.4.4\r\nConnection: Close\r\nDate: Tue, 22 Dec 2026 14:57:04 GMT\r\n' \
    "${2:-HTTP/1.0 200 OK}"
  printf 'Content-Type: %s\r\nCache-Control: no-cache, no-store\r\n' "$1"
  printf 'Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma: no-cache\r\nicy-pub:0\r\nicy-metadata:1\r\n\r\n'
}
replies=$here/corpus/streamplay_reply_fuzz
mkdir -p "$replies"
{ icecast_header application/ogg; cat "$work/mono8k.ogg"; } >"$replies/icecast-mono8k"
{ icecast_header application/ogg "HTTP/1.1 200 OK"; cat "$work/quad48.ogg"; } >"$replies/http11-quad48"
{ icecast_header application/x-ogg; printf 'ice-name: Seed Radio\r\n\r\n'; cat "$work/chained.ogg"; } \
  >"$replies/old-header-chained"
{ icecast_header application/ogg; cat "$work/stereo44.ogg" "$work/six22.ogg"; } >"$replies/icecast-layout-change"
{ icecast_header application/ogg; head -c 3000 "$work/stereo44.ogg"; } >"$replies/icecast-truncated"
icecast_header application/ogg >"$replies/header-only"
icecast_header "text/html; charset=utf-8" "HTTP/1.0 404 File Not Found" >"$replies/icecast-404"
printf 'ICY 200 OK\r\nicy-name: shout\r\n\r\n' >"$replies/icy-status"
{ printf 'HTTP/1.0 200 OK\n\n'; printf 'OggS garbage after a header with bare line ends'; } >"$replies/bare-newlines"

urls=$here/corpus/url_fuzz
mkdir -p "$urls"
printf 'http://127.0.0.1:8000/live.ogg' >"$urls/full"
printf 'localhost/stream' >"$urls/no-prefix"
printf 'http://[::1]:8000/a/b.ogg' >"$urls/bracketed"
printf 'ftp://host:99999999999/x' >"$urls/huge-port"
printf 'http://host:/m' >"$urls/empty-port"
printf 'http://host' >"$urls/host-only"
printf 'http://a b\r\nX: y/m\r\n' >"$urls/control"
printf 'http://http://x:1/' >"$urls/double-prefix"

# Icecast2 2.4.4's answers to a source's login (captured: accepted, a wrong password, a mount
# point in use), an old server's, and answers that no server gives.
icecast_refusal() { # STATUS BODY
  printf '%s\r\nServer: Icecast 2.4.4\r\nConnection: Close\r\nDate: Tue, 05 Jan 2027 05:27:26 GMT\r\n' "$1"
  printf 'Content-Type: text/plain; charset=utf-8\r\n'
  if [ "$1" = "HTTP/1.0 401 Authentication Required" ]; then
    printf 'WWW-Authenticate: Basic realm="Icecast2 Server"\r\n'
  fi
  printf 'Cache-Control: no-cache, no-store\r\nExpires: Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma: no-cache\r\n\r\n%s' "$2"
}
logins=$here/corpus/streamsend_reply_fuzz
mkdir -p "$logins"
printf 'HTTP/1.0 200 OK\r\n\r\n' >"$logins/icecast-accepted"
icecast_refusal "HTTP/1.0 401 Authentication Required" $'You need to authenticate\r\n' >"$logins/icecast-401"
icecast_refusal "HTTP/1.0 403 Forbidden" 'Mountpoint in use' >"$logins/icecast-403-in-use"
printf 'OK2\r\nicy-caps:11\r\n\r\n' >"$logins/old-ok2"
printf 'ICE/1.0 200 OK\r\n' >"$logins/ice-accepted"
printf 'HTTP/1.1 503 Service Unavailable\r\n\r\n' >"$logins/http11-503"
printf 'HTTP/1.0 2001 OK\n' >"$logins/four-digits"
: >"$logins/closed"
