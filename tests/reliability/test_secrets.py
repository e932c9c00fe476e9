"""Secrets given to the bindings and entry points appear in nothing the module or the simulator prints or logs."""

import secrets

from _reliability import run_python

SCRIPT = r'''
import logging, sys, traceback
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(name)s %(levelname)s %(message)s")
import c_sdk, kqsim
sim = kqsim.Simulator()
TOKEN, PASSWORD, KEY = sys.argv[1:4]
SECRETS = [TOKEN, PASSWORD, KEY]

def attempt(fn, *args, **kwargs):
    try:
        result = fn(*args, **kwargs)
        print(fn.__name__, "->", repr(result) if not isinstance(result, bytes) else "bytes")
    except Exception as e:
        print("".join(traceback.format_exception(e)), file=sys.stderr)
        print(type(e).__name__, str(e))  # what an uncaught error would show

for status in (0, 13):
    sim.script("kqi_set_token", status=status)
    for fn in ("py_kqi_set_token", "py_kqi_set_apitoken"):
        for value in (TOKEN, TOKEN.encode(), bytearray(TOKEN.encode())):
            attempt(getattr(c_sdk, fn), value)
            attempt(getattr(c_sdk, fn), token=value)
    code = c_sdk.py_kqi_set_token(TOKEN)
    c_sdk.c_status_fail(code, "kqi_set_token")
    c_sdk.c_status_fail(code)

triples = [("py_kqi_set_ctp_md_info", ("tcp://md", "user", PASSWORD)),
           ("py_kqi_set_bus_info", ("tcp://bus", "user", PASSWORD)),
           ("kqi_set_bus_info", (b"tcp://bus", b"user", PASSWORD.encode()))]
for name, args in triples:
    fn = getattr(c_sdk, name)
    attempt(fn, *args)
    attempt(fn, *args[:2])                     # count message
    attempt(fn, *args, extra=PASSWORD)         # unexpected keyword
    attempt(fn, *args[:2], password=PASSWORD, server_addr=args[0])  # multiple values
    attempt(fn, 1, *args[1:])                  # a bad text next to the secret
    attempt(fn, *args[:2], PASSWORD + "\u00e9")  # not ASCII
    attempt(fn, *args[:2], [PASSWORD])         # wrong type holding the secret
for fn in (c_sdk.py_kqi_set_bus_secure, c_sdk.kqi_set_bus_secure):
    ca, key = b"ca", KEY.encode()
    attempt(fn, 1, ca, b"cert", key, False)
    attempt(fn, "x", ca, b"cert", key, False)
    attempt(fn, 1, ca, b"cert", KEY, False)
    attempt(fn, 1, ca, b"cert", key, False, KEY)
    attempt(fn, 1, ca, b"cert", tlskey=KEY + "\u00e9", skip_verify=False)
    class Bad:
        def __bool__(self):
            raise ValueError("no truth")
    attempt(fn, 1, ca, b"cert", key, Bad())
attempt(c_sdk.py_kqi_send_msg_to_bus, "topic", TOKEN)
attempt(c_sdk.kqi_send_msg_to_bus, b"topic", TOKEN)
attempt(c_sdk.py_kqi_set_serv_addr_v5, TOKEN, b"org", b"site")
for call in sim.journal():
    pass  # the simulator keeps the arguments in memory; reading them must not print them
sim.reset()
print("secrets: done")
'''


def test_secrets_appear_in_no_output():
    values = ["tok" + secrets.token_hex(12), "pw" + secrets.token_hex(12), "key" + secrets.token_hex(12)]
    done = run_python(SCRIPT.replace("sys.argv[1:4]", repr(values)))
    output = done.stdout + done.stderr
    assert done.returncode == 0 and b"secrets: done" in done.stdout, output.decode()[-3000:]
    assert b"invoke c fun=kqi_set_token error code=13, error info=kqsdk error 13" in done.stderr  # logging was on
    assert b"Traceback" in done.stderr and b"TypeError" in done.stdout  # error paths were taken
    for value in values:
        for form in (value, value[3:], value.encode().hex()):
            assert form.encode() not in output, form
