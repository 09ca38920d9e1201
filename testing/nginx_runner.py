#!/usr/bin/python3
"""Runs nginx for a test: static files (HEAD and Range) from --root, on one ephemeral port that it
listens on at both 127.0.0.1 and 127.0.0.2, gzip off. "/r/<rest>" answers
"302 http://127.0.0.2:<port>/v/<rest>". "/s/<rest>" serves <root>/v/<rest> at 4 MB/s in 64 KiB
pieces (so nginx pauses about 16 ms at a time), "/q/<rest>" the same at 14 MB/s, "/m/<rest>" the
same at 1 MiB/s in 32 KiB pieces (slow enough for a test to act on a download midway), and
"/flv/<rest>" serves <root>/v/<rest> through the flv module ("?start=N"); "/deny/<rest>" is
answered 403. "/t/<rest>" serves <root>/v/<rest> at 256 KB/s, and "/n/<rest>" answers HEAD for
<root>/v/<rest> but every GET with 403. "/g/<rest>"
serves <root>/v/<rest>, but while the file <workdir>/gate_closed exists it answers every GET with
403 (HEAD still answered): an origin that refuses for a while and then serves. On 127.0.0.3 the
same port serves the same files, but closes every kept-alive connection after its second request.
With --listen ADDRESS nginx listens on that one address instead of the three. The access log has one
line per request:
  <server address> "<request line>" <status> "<Range header>" <msec> <connection> <request number> <body bytes> <request time>

  nginx_runner.py --root DIR [--workdir DIR] [--listen ADDRESS]

Prints "port <n>" and "log <access log path>" once nginx answers; stops nginx when stdin closes."""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
from nginx_site import launch_nginx, user_directive  # noqa: E402
from orvo_testing import end_process  # noqa: E402

CONFIG = """
daemon off;
master_process off;
worker_processes 1;
{user}
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 256; }}
http {{
  default_type application/octet-stream;
  gzip off;
  sendfile on;
  keepalive_timeout 30;
  client_body_temp_path {work}/client_body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  log_format orvo '$server_addr "$request" $status "$http_range" $msec $connection $connection_requests $body_bytes_sent $request_time';
  access_log {work}/access.log orvo;
  server {{
    {listens}
    server_name localhost;
    root {root};
    location ~ ^/r/(.*)$ {{
      return 302 http://127.0.0.2:{port}/v/$1$is_args$args;
    }}
    location /s/ {{
      alias {root}/v/;
      limit_rate 4m;
      sendfile_max_chunk 64k;
    }}
    location /q/ {{
      alias {root}/v/;
      limit_rate 14m;
      sendfile_max_chunk 64k;
    }}
    location /m/ {{
      alias {root}/v/;
      limit_rate 1m;
      sendfile_max_chunk 32k;
    }}
    location /flv/ {{
      alias {root}/v/;
      flv;
    }}
    location /deny/ {{
      deny all;
    }}
    location /t/ {{
      alias {root}/v/;
      limit_rate 256k;
    }}
    location /n/ {{
      alias {root}/v/;
      limit_except HEAD {{ deny all; }}
    }}
    location /g/ {{
      alias {root}/v/;
      # An if takes one condition: the file's and the method's are joined in $gate.
      set $gate "";
      if (-f {work}/gate_closed) {{ set $gate "closed"; }}
      if ($request_method = GET) {{ set $gate "${{gate}}get"; }}
      if ($gate = "closedget") {{ return 403; }}
    }}
  }}
  {closing_server}
}}
"""

CLOSING_SERVER = """server {{
    listen 127.0.0.3:{port};
    server_name localhost;
    root {root};
    keepalive_requests 2;
  }}"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--workdir", default="")
    parser.add_argument("--listen", default="")
    args = parser.parse_args()
    work = args.workdir or tempfile.mkdtemp(prefix="orvo-nginx-")
    own_work = not args.workdir
    user = user_directive()
    root = os.path.abspath(args.root)
    hosts = (args.listen,) if args.listen else ("127.0.0.1", "127.0.0.2", "127.0.0.3")

    def config(port):
        listens = " ".join(f"listen {h}:{port};" for h in hosts[:2])
        closing = "" if args.listen else CLOSING_SERVER.format(port=port, root=root)
        return CONFIG.format(user=user, work=work, port=port, root=root, listens=listens,
                             closing_server=closing)

    try:
        nginx, port = launch_nginx(work, config, hosts=hosts, attempts=10)
    except RuntimeError as e:
        print(e, file=sys.stderr, flush=True)
        sys.exit(1)
    print(f"port {port}", flush=True)
    print(f"log {os.path.join(work, 'access.log')}", flush=True)
    sys.stdin.read()
    end_process(nginx)
    if own_work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
