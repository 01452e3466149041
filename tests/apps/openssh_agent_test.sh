#!/usr/bin/env bash
# OpenSSH with the token's key: ssh-agent holds it (ssh-add -s, the PIN through
# SSH_ASKPASS) and logs in to a throwaway sshd on 127.0.0.1 with it, while
# other processes use the same device through the module (ssh -I and
# p11_sign_worker):
#   - the right PIN logs ssh -I in and its login succeeds;
#   - a wrong PIN is refused although the agent is logged in, and the server
#     turns that login down;
#   - another process logging in, logging out and closing all its sessions
#     leaves the agent logged in: it still signs.
# The server authorises the token's key alone, and every accepted login must
# name that key's fingerprint in the server's log.
#   openssh_agent_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/p11_env.sh"
build=$(cd "$1" && pwd)
worker="$build/tests/apps/p11_sign_worker"
[ -x "$worker" ] || fail "no $worker (build the tests first)"
# sshd wants an absolute path; /usr/sbin is not in every user's PATH.
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd_bin" ] || fail "no sshd (Debian package openssh-server)"
helper=
for h in /usr/lib/openssh/ssh-pkcs11-helper /usr/libexec/openssh/ssh-pkcs11-helper \
  /usr/libexec/ssh-pkcs11-helper; do
  if [ -x "$h" ]; then helper=$h && break; fi
done
[ -n "$helper" ] || fail "no ssh-pkcs11-helper"

p11_setup "$build"
p11_init_token
p11_keygen 01 k1
srv="$P11_DIR/sshd"
out="$P11_DIR/out"
mkdir -p "$srv" "$out"
user=$(id -un)
wrong_pin=654321
[ "$wrong_pin" != "$P11_PIN" ] || fail "the wrong PIN is the right one"

# What went wrong, with the logs of the server, the agent and the client.
fail_logs() {
  local f
  for f in "$@" "$P11_DIR/agent.log" "$P11_DIR/sshd.log"; do
    [ -s "$f" ] && { echo "--- $f (end)" >&2; tail -n 40 "$f" >&2; }
  done
  fail "${FAIL_STEP:-}"
}

# The token's public key: the server's only authorised key, and the identity
# the clients offer (IdentitiesOnly: no key of the user's own ~/.ssh).
p11_app ssh-keygen -D "$P11_LIB" >"$srv/token.pub" 2>"$out/keygen.err" ||
  { cat "$out/keygen.err" >&2; fail "ssh-keygen -D"; }
[ "$(grep -c . "$srv/token.pub")" = 1 ] || { cat "$srv/token.pub" >&2; fail "not exactly one key on the token"; }
read -r key_type key_blob _ <"$srv/token.pub"
cp "$srv/token.pub" "$srv/authorized_keys"
fingerprint=$(ssh-keygen -l -E sha256 -f "$srv/token.pub" | awk '{print $2}')
[ -n "$fingerprint" ] || fail "no fingerprint of the token's key"

# The server: its own host key and configuration, on a free port.
ssh-keygen -q -t ed25519 -N '' -f "$srv/host_key" || fail "ssh-keygen host key"
port=$(p11_free_port)
cat >"$srv/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $srv/host_key
PidFile none
AuthorizedKeysFile $srv/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PrintMotd no
PrintLastLog no
LogLevel VERBOSE
EOF
# The privilege separation directory a root sshd insists on.
if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd && chmod 0755 /run/sshd; fi
# sshd never loads the module: no sanitizer runtime, no simulated hidapi.
p11_background "$sshd_bin" -D -e -f "$srv/sshd_config" 2>"$P11_DIR/sshd.log"
for _ in $(seq 100); do
  grep -q "Server listening on 127.0.0.1 port $port" "$P11_DIR/sshd.log" && break
  sleep 0.1
done
FAIL_STEP="sshd does not listen on 127.0.0.1:$port"
grep -q "Server listening on 127.0.0.1 port $port" "$P11_DIR/sshd.log" || fail_logs
echo "sshd: listening on 127.0.0.1:$port for $user, authorised key $fingerprint (the token's)"

# Askpass programs: the PIN and a wrong one. Each notes its prompt, so that a
# step can tell that a PIN was asked for.
for which in right wrong; do
  pin=$P11_PIN
  [ "$which" = right ] || pin=$wrong_pin
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>%q\nprintf "%%s\\n" %q\n' \
    "$P11_DIR/askpass.log" "$pin" >"$P11_DIR/bin/askpass-$which"
  chmod 0755 "$P11_DIR/bin/askpass-$which"
done
: >"$P11_DIR/askpass.log"
export SSH_ASKPASS_REQUIRE=force DISPLAY=:0
unset SSH_AUTH_SOCK SSH_AGENT_PID
asked() { grep -c . "$P11_DIR/askpass.log" || true; }
accepted() { grep -c "Accepted publickey for $user from 127.0.0.1" "$P11_DIR/sshd.log" || true; }

# ssh_login NAME CLIENT...: CLIENT (ssh with its own options, perhaps behind
# env or p11_app) logs in to the server and runs `echo hello`; its output in
# $out/NAME.out, its messages in $out/NAME.err; its exit status is returned.
ssh_login() {
  local name=$1
  shift
  "$@" -F /dev/null -v -p "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o ConnectTimeout=20 -o PreferredAuthentications=publickey -o PasswordAuthentication=no \
    -o KbdInteractiveAuthentication=no -o IdentitiesOnly=yes -o IdentityFile="$srv/token" \
    "$user@127.0.0.1" echo hello </dev/null >"$out/$name.out" 2>"$out/$name.err"
}

# login_succeeds NAME CLIENT...: the login succeeded with the token's key.
login_succeeds() {
  local name=$1 before rc=0
  before=$(accepted)
  ssh_login "$@" || rc=$?
  FAIL_STEP="$name: ssh exited $rc, printed '$(tr '\n' ' ' <"$out/$name.out")'"
  [ "$rc" = 0 ] && [ "$(cat "$out/$name.out")" = hello ] || fail_logs "$out/$name.err"
  FAIL_STEP="$name: the server did not log one accepted login with the token's key $fingerprint"
  [ "$(accepted)" = $((before + 1)) ] || fail_logs "$out/$name.err"
  grep "Accepted publickey for $user from 127.0.0.1" "$P11_DIR/sshd.log" | tail -n 1 |
    grep -qF "$fingerprint" || fail_logs "$out/$name.err"
}

# The agent. It reaches the module through ssh-pkcs11-helper, which needs the
# simulator's environment; ssh-agent is setgid on Debian, and the loader drops
# LD_* variables from setgid programs, so the helper is started through a
# wrapper that sets them again (SSH_PKCS11_HELPER). The agent itself never
# loads the module and runs without the sanitizer runtimes.
{
  echo '#!/bin/sh'
  printf 'export HEXRA_SIM_DIR=%q HEXRA_SERIAL=%q LD_LIBRARY_PATH=%q\n' \
    "$HEXRA_SIM_DIR" "$HEXRA_SERIAL" "$P11_DIR/lib"
  if [ -n "$P11_PRELOAD" ]; then
    printf 'export LD_PRELOAD=%q ASAN_OPTIONS=%q\n' "$P11_PRELOAD" \
      "detect_leaks=0:halt_on_error=0:intercept_tls_get_addr=0"
  fi
  printf 'exec %q "$@"\n' "$helper"
} >"$P11_DIR/bin/pkcs11-helper"
chmod 0755 "$P11_DIR/bin/pkcs11-helper"
sock="$P11_DIR/agent.sock"
# The agent loads providers that match its -P patterns, after realpath.
p11_background env SSH_PKCS11_HELPER="$P11_DIR/bin/pkcs11-helper" \
  ssh-agent -d -a "$sock" -P "$(realpath "$P11_LIB")" >"$P11_DIR/agent.out" 2>"$P11_DIR/agent.log"
for _ in $(seq 100); do
  [ -S "$sock" ] && break
  sleep 0.1
done
FAIL_STEP="ssh-agent made no socket"
[ -S "$sock" ] || fail_logs

# The agent logs in with the PIN from askpass (ssh-add -s) and offers the
# token's key; a login through it succeeds.
FAIL_STEP="ssh-add -s $P11_LIB"
SSH_AUTH_SOCK="$sock" SSH_ASKPASS="$P11_DIR/bin/askpass-right" ssh-add -s "$P11_LIB" \
  </dev/null >"$out/ssh-add.out" 2>&1 || fail_logs "$out/ssh-add.out"
FAIL_STEP="ssh-add -s did not ask for the PIN"
[ "$(asked)" = 1 ] || fail_logs "$out/ssh-add.out"
SSH_AUTH_SOCK="$sock" ssh-add -L >"$out/agent-keys" 2>&1 || true
FAIL_STEP="the agent does not hold exactly the token's key"
[ "$(grep -c . "$out/agent-keys")" = 1 ] || fail_logs "$out/agent-keys"
read -r got_type got_blob _ <"$out/agent-keys"
[ "$got_type $got_blob" = "$key_type $key_blob" ] || fail_logs "$out/agent-keys"
echo "ssh-add -s: the agent holds the token's key"
agent_ssh() { ssh -o IdentityAgent="$sock" -o BatchMode=yes "$@"; }
login_succeeds agent-login agent_ssh
echo "login through the agent: $(cat "$out/agent-login.out")"

# p11_ssh right|wrong ARGS...: ssh -I, not the agent; the module asks this
# process for its own PIN, askpass answers.
p11_ssh() {
  local which=$1
  shift
  p11_app env SSH_ASKPASS="$P11_DIR/bin/askpass-$which" \
    ssh -o IdentityAgent=none -o PKCS11Provider="$P11_LIB" "$@"
}

# The right PIN while the agent is logged in.
n=$(asked)
login_succeeds p11-right p11_ssh right
FAIL_STEP="ssh -I did not ask for the PIN"
[ "$(asked)" = $((n + 1)) ] || fail_logs "$out/p11-right.err"
echo "ssh -I, the right PIN while the agent is logged in: $(cat "$out/p11-right.out")"
login_succeeds agent-after-p11 agent_ssh
echo "login through the agent after ssh -I ended: $(cat "$out/agent-after-p11.out")"

# A wrong PIN while the agent is logged in: C_Login fails, ssh cannot sign,
# the server refuses the login.
n=$(asked)
rc=0
before=$(accepted)
ssh_login p11-wrong p11_ssh wrong || rc=$?
FAIL_STEP="ssh -I did not ask for the PIN"
[ "$(asked)" = $((n + 1)) ] || fail_logs "$out/p11-wrong.err"
FAIL_STEP="ssh -I with a wrong PIN logged in while the agent is logged in (ssh exited $rc, printed '$(tr '\n' ' ' <"$out/p11-wrong.out")')"
! grep -q hello "$out/p11-wrong.out" || fail_logs "$out/p11-wrong.err"
[ "$(accepted)" = "$before" ] || fail_logs "$out/p11-wrong.err"
# Turned down by the server, not a client that died: 255 and the refusal.
FAIL_STEP="ssh -I with a wrong PIN: ssh exited $rc without the server's refusal"
[ "$rc" = 255 ] && grep -q 'Permission denied (publickey' "$out/p11-wrong.err" ||
  fail_logs "$out/p11-wrong.err"
echo "ssh -I, a wrong PIN while the agent is logged in: refused (ssh exited $rc)"
login_succeeds agent-after-wrong agent_ssh
echo "login through the agent after the wrong PIN: $(cat "$out/agent-after-wrong.out")"

# Another process logs in, logs out and closes all its sessions on the
# device; the agent's login is its own and stays.
FAIL_STEP="p11_sign_worker disturb"
p11_app env HEXRA_P11_PIN="$P11_PIN" "$worker" "$P11_LIB" disturb >"$out/disturb.out" 2>&1 ||
  fail_logs "$out/disturb.out"
echo "another process: C_Login, C_Logout, C_CloseAllSessions: all CKR_OK"
login_succeeds agent-after-disturb agent_ssh
echo "login through the agent afterwards: $(cat "$out/agent-after-disturb.out")"
