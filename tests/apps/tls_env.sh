# TLS client authentication with a key on the token, sourced after p11_env.sh
# (tls_client_auth_test.sh, `make demo-pkcs11`).
#   tls_pki DIR             CA, server certificate for 127.0.0.1 and a client
#                           certificate (CN=client) over the token's key k1,
#                           requested through the OpenSSL engine
#   tls_handshake DIR KEY   openssl s_server requiring a client certificate,
#                           gnutls-cli (as the unprivileged user, through
#                           p11-kit) with KEY; 0 when the handshake completed.
#                           Logs: DIR/client.log, DIR/server.log

tls_pki() {
  local d=$1 key="pkcs11:token=$P11_TOKEN;object=k1;type=private;pin-value=$P11_PIN"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=hexra-test-ca -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null || fail "CA"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$d/srv.key" -out "$d/srv.csr" 2>/dev/null || fail "server request"
  openssl x509 -req -in "$d/srv.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') -out "$d/srv.pem" 2>/dev/null || fail "server certificate"
  PKCS11_MODULE_PATH="$P11_LIB" p11_app openssl req -new -engine pkcs11 -keyform engine -key "$key" \
    -subj /CN=client -out "$d/client.csr" 2>"$d/req.err" || { cat "$d/req.err" >&2; fail "client request with the token's key"; }
  openssl x509 -req -in "$d/client.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -days 2 \
    -out "$d/client.pem" 2>/dev/null || fail "client certificate"
  chmod 0644 "$d/ca.pem" "$d/srv.pem" "$d/client.pem"
}

tls_handshake() {
  local d=$1 key=$2 port server status=0 i
  port=$(p11_free_port)
  rm -f "$d/server.in" && mkfifo "$d/server.in"
  # s_server ends at once when its standard input closes: the fifo stays open
  # for writing until the client is done.
  openssl s_server -accept "127.0.0.1:$port" -cert "$d/srv.pem" -key "$d/srv.key" \
    -CAfile "$d/ca.pem" -Verify 1 -naccept 1 <"$d/server.in" >"$d/server.log" 2>&1 &
  server=$!
  exec 7>"$d/server.in"
  for i in $(seq 50); do grep -q ACCEPT "$d/server.log" && break; sleep 0.1; done
  (echo hello; sleep 1) | p11_as_user env GNUTLS_PIN="$P11_PIN" gnutls-cli --port "$port" \
    --x509cafile "$d/ca.pem" --x509certfile "$d/client.pem" --x509keyfile "$key" 127.0.0.1 \
    >"$d/client.log" 2>&1 || status=$?
  exec 7>&-
  # After a handshake the server ends by itself (-naccept 1) and has its log
  # written; after a failed client nothing will come.
  if [ "$status" = 0 ]; then
    for i in $(seq 30); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  fi
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  [ "$status" = 0 ] && grep -q "Handshake was completed" "$d/client.log"
}
