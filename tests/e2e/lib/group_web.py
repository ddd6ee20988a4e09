# Web server of a group test's server namespace on 10.250.0.1:80: logs each
# GET path, answers the test URL /gen with 204 and any other path with its
# NAME, DELAY_MS late when given.
import sys, threading, time, http.server
name = sys.argv[1]
delay = float(sys.argv[2]) / 1000 if len(sys.argv) > 2 else 0
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        with lock:
            sys.stdout.write("GET %s\n" % self.path)
            sys.stdout.flush()
        if delay:
            time.sleep(delay)
        body = b"" if self.path == "/gen" else name.encode()
        self.send_response(204 if self.path == "/gen" else 200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(http.server.ThreadingHTTPServer):
    request_queue_size = 128
S(("10.250.0.1", 80), H).serve_forever()
