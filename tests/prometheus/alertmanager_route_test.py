#!/usr/bin/env python3
"""Runs Debian's real Alertmanager with the shipped route example (its
receivers pointed at a webhook receiver on loopback), hands it the alerts
two plotWarden rules raise, and checks that each reaches its receiver.

usage: alertmanager_route_test.py ALERTMANAGER ALERTMANAGER_YML"""
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, example = sys.argv[1:]
    got = []

    class Receiver(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            got.append((self.path, json.loads(body)))
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    receiver = http.server.HTTPServer(("127.0.0.1", 0), Receiver)
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    hook = "http://127.0.0.1:%d" % receiver.server_address[1]

    with tempfile.TemporaryDirectory() as work:
        config = open(example).read().replace("http://127.0.0.1:8080", hook)
        # The example waits 10 s to group; a test need not.
        config = re.sub(r"group_wait: 10s", "group_wait: 1s", config)
        path = os.path.join(work, "alertmanager.yml")
        open(path, "w").write(config)
        port = free_port()
        am = subprocess.Popen([binary, "--config.file=" + path, "--storage.path=" + work,
                               "--web.listen-address=127.0.0.1:%d" % port,
                               "--cluster.listen-address="],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            api = "http://127.0.0.1:%d/api/v2/" % port
            for _ in range(100):
                try:
                    urllib.request.urlopen(api + "status", timeout=1)
                    break
                except OSError:
                    time.sleep(0.1)
            else:
                sys.exit("alertmanager did not start: " + am.stderr.read().decode())
            alerts = [
                {"labels": {"alertname": "PlotwardenFarmerLost", "severity": "warning",
                            "instance": "farm1:9633", "job": "plotwarden", "fork": "chives"},
                 "annotations": {"summary": "chives on farm1:9633: no farmer connection for 2 minutes"}},
                {"labels": {"alertname": "PlotwardenDown", "severity": "critical",
                            "instance": "farm2:9633", "job": "plotwarden"},
                 "annotations": {"summary": "plotWarden on farm2:9633 does not answer"}},
            ]
            request = urllib.request.Request(api + "alerts", data=json.dumps(alerts).encode(),
                                             headers={"Content-Type": "application/json"})
            urllib.request.urlopen(request, timeout=5)
            deadline = time.time() + 30
            while time.time() < deadline and len({p for p, _ in got}) < 2:
                time.sleep(0.2)
        finally:
            am.terminate()
            am.wait(10)
    paths = {p: b for p, b in got}
    if "/plotwarden" not in paths or "/page" not in paths:
        sys.exit("routed: %s" % sorted(paths))
    summary = paths["/plotwarden"]["alerts"][0]["annotations"]["summary"]
    if "chives" not in summary or paths["/page"]["alerts"][0]["labels"]["alertname"] != "PlotwardenDown":
        sys.exit("wrong alerts: %s" % got)
    print("routed to", sorted(paths))


main()
