# Sourced by the benchmark scripts: a loopback nginx serving "$work/www".
#   start_nginx WORK WORKERS   sets $port and $nginx_pid once nginx answers; it
#   also serves HTTPS with HTTP/2 on $tls_port, under the self-signed
#   certificate $work/tls.pem (for SSL_CERT_FILE, curl --cacert ...). With
#   NGINX_ACCESS_LOG=1 every request is logged to $work/access.log as
#   "METHOD URI STATUS BYTES_SENT" (bytes on the wire, headers included).
start_nginx() {
  local work=$1 workers=$2
  local access_log="access_log off;"
  [[ ${NGINX_ACCESS_LOG:-0} == 1 ]] && access_log="log_format sent '\$request_method \$uri \$status \$bytes_sent';
  access_log $work/access.log sent;"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/tls.key" -out "$work/tls.pem" \
    -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2> /dev/null
  cat > "$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes $workers;
error_log $work/error.log warn; pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  $access_log
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  default_type application/octet-stream;
  sendfile on; tcp_nopush on; keepalive_requests 100000;
  server { listen 127.0.0.1:$port; root $work/www; }
  server { listen 127.0.0.1:$tls_port ssl http2; root $work/www;
           ssl_certificate $work/tls.pem; ssl_certificate_key $work/tls.key; }
}
CONF
  "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
}

# log_lines LOG: how many requests the access log holds so far (a mark for served_bytes).
log_lines() { [[ -f $1 ]] && wc -l < "$1" || echo 0; }
# served_bytes LOG MARK: "requests bytes_sent" of the requests logged after line MARK.
served_bytes() {
  tail -n +"$(($2 + 1))" "$1" | awk '{ n++; b += $4 } END { printf "%d %d\n", n, b }'
}
