#!/usr/bin/env python3
"""A real SMTP server for the notification tests (aiosmtpd): STARTTLS
required, a login required, each message written to a file of its own.

usage: smtp_receiver.py CERT KEY OUTDIR USER PASSWORD
Prints "port N" once it listens on 127.0.0.1; ends when stdin closes."""
import pathlib
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    cert, key, outdir, user, password = sys.argv[1:]
    out = pathlib.Path(outdir)
    out.mkdir(parents=True, exist_ok=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    class Handler:
        count = 0

        async def handle_DATA(self, server, session, envelope):
            Handler.count += 1
            text = "MAIL FROM: %s\nRCPT TO: %s\n\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos))
            (out / ("mail%d.eml" % Handler.count)).write_bytes(text.encode() + envelope.content)
            return "250 OK"

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == user.encode() \
            and auth_data.password == password.encode()
        return AuthResult(success=ok, handled=False)

    # A free port (the controller wants one named, to check it is up).
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=context,
                            require_starttls=True, authenticator=authenticate,
                            auth_required=True)
    controller.start()
    print("port %d" % port, flush=True)
    sys.stdin.read()
    controller.stop()


main()
