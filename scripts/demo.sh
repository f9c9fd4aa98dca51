#!/usr/bin/env bash
# The demo: builds larkpost, starts a local SMTP capture server, mails the
# example outbox through it, and shows what arrived and where the files went.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/build.sh

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo"
cp -r examples/outbox "$demo/outbox"
# The password lives in a file of its own that only its owner can read
# (smtp.password_file in the example configuration).
(umask 077 && echo demo-password >"$demo/smtp-password")

# The capture server: aiosmtpd on 127.0.0.1, AUTH required, plain connection.
/usr/bin/python3 e2e/capture_server.py --spool "$demo/spool" --port-file "$demo/port" \
  --user larkpost --password demo-password &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [[ -s $demo/port ]] && break
  kill -0 "$server" 2>/dev/null || { echo "the capture server did not start" >&2; exit 1; }
  sleep 0.1
done
port=$(cat "$demo/port")

# The example configuration, pointed at the capture server's port.
/usr/bin/python3 - "$root/examples/config.json" "$demo/config.json" "$port" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["smtp"]["port"] = int(sys.argv[3])
json.dump(config, open(sys.argv[2], "w"), indent=2)
PY

echo
echo "== larkpost -debug -config config.json  (in $demo)"
status=0
(cd "$demo" && "$root/build/larkpost" -debug -config config.json) || status=$?
echo "== exit status: $status"

echo
echo "== what the server received"
/usr/bin/python3 - "$demo/spool" <<'PY'
import email, email.policy, json, os, sys
spool = sys.argv[1]
names = sorted(n for n in os.listdir(spool) if n.endswith(".eml")) if os.path.isdir(spool) else []
if not names:
    print("nothing")
for name in names:
    envelope = json.load(open(os.path.join(spool, name[:-4] + ".json")))
    msg = email.message_from_bytes(open(os.path.join(spool, name), "rb").read(),
                                   policy=email.policy.default)
    print("from:       ", envelope["mail_from"])
    print("recipients: ", ", ".join(envelope["rcpt_tos"]))
    print("subject:    ", msg["Subject"])
    for part in msg.iter_attachments():
        print("attachment: ", part.get_filename(), "(%s, %d bytes)"
              % (part.get_content_type(), len(part.get_payload(decode=True))))
PY

echo
echo "== files after the run"
(cd "$demo" && find outbox sent -print 2>/dev/null | sort | sed 's/^/  /')
exit "$status"
