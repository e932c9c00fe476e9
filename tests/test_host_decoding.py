"""The host layer (c_sdk_research.host) decodes payloads with orjson when it is installed
and with json otherwise; both give the same documents, and the same run."""

import importlib.util
import json
import math
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
GOLDEN = ROOT / "sim" / "tests" / "golden" / "payloads.txt"
SAMPLE = EXAMPLES / "data" / "sample_ticks.csv"
HOST_LAYER = ROOT / "research" / "c_sdk_research" / "host.py"
if str(ROOT / "research") not in sys.path:
    sys.path.insert(0, str(ROOT / "research"))
orjson = pytest.importorskip("orjson", reason="orjson is in examples/requirements.txt")


def host_layer(block_orjson):
    """A fresh copy of the host layer, imported with orjson present or made
    unimportable."""
    saved = sys.modules.get("orjson")
    if block_orjson:
        sys.modules["orjson"] = None  # import orjson then raises ImportError
    try:
        spec = importlib.util.spec_from_file_location(f"host_layer_{int(block_orjson)}", HOST_LAYER)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    finally:
        if saved is None:
            sys.modules.pop("orjson", None)
        else:
            sys.modules["orjson"] = saved


@pytest.fixture(scope="module")
def both():
    fast, plain = host_layer(False), host_layer(True)
    assert fast._loads is orjson.loads and plain._loads is json.loads
    return fast, plain


def same(a, b):
    """Equal documents with equal types throughout (1 is not 1.0), floats to the bit."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a.hex() == b.hex()
    return a == b


def payloads():
    """Every payload and response the simulator wrote for the byte-for-byte
    test of its payloads: ticks, bars, orders, execution reports, the
    backtest's report, history, quotes and the account."""
    for line in GOLDEN.read_text(encoding="utf-8").splitlines():
        label, sep, payload = line.partition("\t")
        if sep and payload:
            yield payload.encode()


EDGES = [b"", None, b"{}", b"[]", b'{"a": []}', b'{"k": "\\u00e9\\ud83d\\ude00\\n\\t\\"\\\\/\\u0001"}',
         "{\"k\": \"é😀\"}".encode(), b'{"n": [0, -0, 12, -12, 9223372036854775807, -9223372036854775808]}',
         b'{"x": [0.1, -0.0, 12.0, 1e-7, 5e-324, 1.7976931348623157e308, 49.78, 1e22, 123456789.12]}',
         b'{"t": true, "f": false, "z": null, "dup": 1, "dup": 2}', b' \n{"spaced" : [ 1 , 2 ] }\r\n']


def test_every_simulator_payload_and_the_edges_decode_the_same(both):
    fast, plain = both
    documents = [*payloads(), *EDGES]
    assert len(documents) > 400
    for payload in documents:
        a, b = fast.decode(payload), plain.decode(payload)
        assert same(a, b), payload
    assert fast.decode(b"") == plain.decode(None) == {}
    assert math.copysign(1, fast.decode(b'{"x": -0.0}')["x"]) == -1


# payloads and the documents they are, written out: the decoders are compared with these, not only with each other
LITERAL = [
    (b"", {}),
    (None, {}),
    ('{"symbol": "SHSE.600000", "name": "浦发银行", "note": "é😀"}'.encode(),
     {"symbol": "SHSE.600000", "name": "\u6d66\u53d1\u94f6\u884c", "note": "\u00e9\U0001f600"}),
    (b'{"k": "\\u00e9\\ud83d\\ude00\\n\\t\\"\\\\/"}', {"k": "\u00e9\U0001f600\n\t\"\\/"}),
    (b'{"created_at": 1767576603000, "price": 49.78, "volume": 0, "n": -9223372036854775808, "big": 1e22}',
     {"created_at": 1767576603000, "price": 49.78, "volume": 0, "n": -9223372036854775808, "big": 1e22}),
    (b'{"t": true, "f": false, "z": null, "a": [1, 2.5, "x"], "dup": 1, "dup": 2}',
     {"t": True, "f": False, "z": None, "a": [1, 2.5, "x"], "dup": 2}),
]


def test_both_decoders_give_the_documents_written_out(both):
    for module in both:
        for payload, document in LITERAL:
            assert same(module.decode(payload), document), (module._loads, payload)


@pytest.mark.parametrize("bad", [b"{", b'{"a": 1,}', b"not json", b'{"a": 01}', b'{"a": "\x01"}'])
def test_malformed_payloads_raise_value_error_in_both(both, bad):
    for module in both:
        with pytest.raises(ValueError):
            module.decode(bad)


def demo_summary(tmp_path, block_orjson):
    out = tmp_path / f"summary-{int(block_orjson)}.json"
    script = ("import sys\n"
              + ("sys.modules['orjson'] = None\n" if block_orjson else "")
              + f"sys.path.insert(0, {str(EXAMPLES)!r})\n"
              "import demo, c_sdk_research.strategy as strategy\n"
              f"assert (strategy.host_loads.__module__ == 'json') == {block_orjson}\n"
              "sys.exit(demo.main(sys.argv[1:]))\n")
    proc = subprocess.run([sys.executable, "-c", script, "--csv", str(SAMPLE), "--quiet", "--no-chart",
                           "--json", str(out)], capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(out.read_text())
    summary.pop("run", None)  # when and how it ran
    return summary


def test_the_demo_gives_the_same_summary_with_either_decoder(tmp_path):
    with_orjson, with_json = demo_summary(tmp_path, False), demo_summary(tmp_path, True)
    assert with_orjson["events_handled"] > 1000 and with_orjson["fills"] > 0
    assert with_orjson == with_json
