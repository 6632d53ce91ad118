"""The console line of a server certificate that does not verify, from streamplay~ and
streamsend~ alike, against TLS servers on 127.0.0.1 whose certificate is self-signed and not
sent as cafile, out of date, or made out for another name: each line says why, with the
advice that mends that reason (a cafile only for an authority that is not known)."""
import ssl
from collections import Counter

import pytest

from netharness import make_dated_certificate
from pdharness import Patch
from streamplay_util import ScriptedServer

pytestmark = [pytest.mark.network, pytest.mark.threaded]

OURS = "DNS:localhost,IP:127.0.0.1"
RENEW = " (the server must renew it, unless this machine's clock is wrong)"
NAME = " (connect by a name or address that the certificate carries)"

# (case, the certificate's names, valid from, until, host connected to, cafile sent, the
# line after the object's name)
CASES = [
    ("unknown-issuer", OURS, "", "", "127.0.0.1", False,
     "certificate not trusted: self-signed certificate (send cafile)"),
    ("expired", OURS, "20200101000000Z", "20200102000000Z", "127.0.0.1", True,
     "certificate not trusted: certificate has expired" + RENEW),
    ("not-yet-valid", OURS, "20990101000000Z", "20990102000000Z", "localhost", True,
     "certificate not trusted: certificate is not yet valid (check this machine's clock)"),
    ("other-name", "DNS:radio.example", "", "", "localhost", True,
     "certificate not trusted: hostname mismatch" + NAME),
    ("other-address", "DNS:radio.example,IP:127.0.0.2", "", "", "127.0.0.1", True,
     "certificate not trusted: IP address mismatch" + NAME),
]


def tls_handshake_only(context):
    """A script that answers the handshake with the certificate of `context`, then closes:
    the client refuses it before any request."""
    def script(server, conn):
        conn.settimeout(5)
        with context.wrap_socket(conn, server_side=True):
            pass
    return script


def test_each_refused_certificate_says_why_with_advice_that_fits(pd, tmp_path):
    servers, cafiles = [], []
    try:
        for name, names, start, end, *_ in CASES:
            key, cert = make_dated_certificate(tmp_path / name, names, start, end)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            servers.append(ScriptedServer(tls_handshake_only(context)))
            cafiles.append(cert)
        p = Patch()
        for i, (name, _, _, _, host, send_cafile, _) in enumerate(CASES):
            url = f"https://{host}:{servers[i].port}/live.ogg"
            for kind, args, outlet in (("streamplay", "0 2 256", 2), ("streamsend", "", 0)):
                o = p.obj(f"{kind}~ {args}".strip())
                p.receiver(f"{kind}{i}", o)
                p.printer(f"{kind}{i}", o, outlet)
                cafile = [f"{kind}{i} cafile {cafiles[i]}"] if send_cafile else []
                p.at(0, *cafile, f"{kind}{i} connecturl {url}")
        p.quit_at(3000)
        r = pd(p, batch=False, timeout=30)
    finally:
        for server in servers:
            server.stop()
    errors = r.errors()
    for kind in ("streamplay", "streamsend"):
        said = Counter(e for e in errors if e.startswith(f"{kind}~: "))
        assert said == Counter(f"{kind}~: {line}" for *_, line in CASES), (kind, errors)
        for i, case in enumerate(CASES):
            # Refused before any request or login: the attempt's status 0, and nothing more.
            assert r.printed_floats(f"{kind}{i}") == [0.0], (kind, case[0], r.texts())
    for i, server in enumerate(servers):
        assert server.accepted == 2, (CASES[i][0], server.accepted)
