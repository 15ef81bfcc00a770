"""nginx on loopback: plain HTTP, HTTPS with the full chain, HTTPS sending the leaf only (an
incomplete chain), and HTTPS that requires a client certificate. Serves a document root with
Range, HEAD and Last-Modified; /slow/ is rate limited, /undated/ (plain HTTP) sends no
Last-Modified; the access log records Range headers. One
more HTTPS server tells whether a TLS session was resumed and which client certificate it saw."""
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from .common import free_port, start_listening, start_on_free_ports, stop

# The top of every nginx configuration of the tests: one foreground process, its files under
# {dir}; the http block stays open for the servers that follow.
PREAMBLE = """
daemon off;
master_process off;
user root root;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format ranges '$request_method $uri $status range=$http_range';
  access_log {dir}/access.log ranges;
  client_body_temp_path {dir}/tmp-body;
  proxy_temp_path {dir}/tmp-proxy;
  fastcgi_temp_path {dir}/tmp-fastcgi;
  uwsgi_temp_path {dir}/tmp-uwsgi;
  scgi_temp_path {dir}/tmp-scgi;
  types {{ application/octet-stream bin; text/plain txt; text/html html; }}
  default_type application/octet-stream;
  sendfile on;
"""
# The servers of the loopback peers, after the common top.
CONFIG = PREAMBLE + """
  server {{
    listen 127.0.0.1:{http_port};
    root {root};
    location /slow/ {{ limit_rate {rate}; alias {root}/; }}
    location /undated/ {{ alias {root}/; add_header Last-Modified ""; }}
  }}
  server {{
    listen 127.0.0.1:{https_port} ssl;
    ssl_certificate {pki.server_chain};
    ssl_certificate_key {pki.server_key};
    root {root};
    location /slow/ {{ limit_rate {rate}; alias {root}/; }}
  }}
  server {{
    listen 127.0.0.1:{leaf_port} ssl;
    ssl_certificate {pki.server_cert};
    ssl_certificate_key {pki.server_key};
    root {root};
  }}
  server {{
    listen 127.0.0.1:{client_port} ssl;
    ssl_certificate {pki.server_chain};
    ssl_certificate_key {pki.server_key};
    ssl_client_certificate {pki.bundle};
    ssl_verify_client on;
    ssl_verify_depth 3;
    root {root};
  }}
  server {{
    listen 127.0.0.1:{session_port} ssl;
    ssl_certificate {pki.server_chain};
    ssl_certificate_key {pki.server_key};
    ssl_verify_client optional_no_ca;
    location = /tls-session {{ default_type text/plain; return 200 "$ssl_session_reused $ssl_client_s_dn"; }}
  }}
}}
"""


@dataclass
class Nginx:
    dir: Path
    root: Path
    http_port: int
    https_port: int
    leaf_port: int
    client_port: int
    session_port: int     # asks for a client certificate without checking it; /tls-session tells
                          # "r" for a resumed TLS session ("." for a new one) and the client's DN
    process: subprocess.Popen = field(repr=False)

    def url(self, path, scheme="https", port=None):
        port = port or (self.https_port if scheme == "https" else self.http_port)
        return f"{scheme}://127.0.0.1:{port}/{path.lstrip('/')}"

    def access_log(self):
        log = self.dir / "access.log"
        return log.read_text() if log.exists() else ""

    def stop(self):
        stop(self.process)


def start_nginx(directory, pki, rate="64k"):
    d = Path(directory)
    root = d / "www"
    root.mkdir(parents=True, exist_ok=True)

    def start():
        ports = dict(http_port=free_port(), https_port=free_port(), leaf_port=free_port(), client_port=free_port(),
                     session_port=free_port())
        (d / "nginx.conf").write_text(CONFIG.format(dir=d, root=root, pki=pki, rate=rate, **ports))
        process = start_listening(["nginx", "-c", str(d / "nginx.conf"), "-p", str(d)], ports.values())
        return Nginx(d, root, process=process, **ports)

    return start_on_free_ports(start)
