"""The engine's frame codec against the shared vectors (tests/vectors/frames.json)."""
import importlib.util
import json
import os
import struct

import pytest

import frame_decode
from sensor.bumble_backend import plintor

VECTOR_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vectors")


def _load_generator():
    spec = importlib.util.spec_from_file_location("make_frames", os.path.join(VECTOR_DIR, "make_frames.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


with open(os.path.join(VECTOR_DIR, "frames.json"), encoding="utf-8") as _f:
    VECTORS = json.load(_f)


def blob(value):
    """A byte string of the vector file: hex text, or pieces with repeats."""
    if isinstance(value, str):
        return bytes.fromhex(value)
    out = b""
    for piece in value:
        out += bytes.fromhex(piece) if isinstance(piece, str) else bytes.fromhex(piece["repeat"]) * piece["count"]
    return out


def by_name(section):
    return {case["name"]: case for case in VECTORS[section]}


def test_vector_file_is_what_its_generator_writes():
    assert _load_generator().text() == open(os.path.join(VECTOR_DIR, "frames.json"), encoding="utf-8").read()


@pytest.mark.parametrize("case", VECTORS["packed_str"], ids=lambda c: c["name"])
def test_packed_str_writes_and_reads_back(case):
    encoded = blob(case["bytes"])
    assert plintor._pack_str(case["text"]) == encoded
    reader = plintor.Reader(encoded + b"\x07")
    assert reader.string() == case["decoded"]
    assert reader.u8() == 7, "the field ends where its length says"


def test_packed_str_cut_inside_a_character_ends_in_one_replacement_character():
    case = by_name("packed_str")["multi-byte character cut at 255"]
    decoded = plintor.Reader(blob(case["bytes"])).string()
    assert len(blob(case["bytes"])) == 256 and decoded.endswith("\ufffd") and decoded.count("\ufffd") == 1


@pytest.mark.parametrize("case", VECTORS["packed_bytes"], ids=lambda c: c["name"])
def test_packed_bytes(case):
    data = blob(case["data"])
    if case.get("refused"):
        with pytest.raises(struct.error):
            plintor._pack_bytes(data)
        return
    assert plintor._pack_bytes(data) == blob(case["bytes"])
    assert plintor.Reader(blob(case["bytes"])).packed_bytes() == data


def _build(case):
    """The engine's own builder for a payload the engine writes, or None."""
    f = case["fields"]
    name = case["name"]
    t = case["type"]
    if t == plintor.CONNECT_RESULT and f["ok"]:
        tree = [(s["uuid"], [(c["uuid"], c["properties"], c["descriptors"]) for c in s["characteristics"]])
                for s in f["services"]]
        return plintor.connect_result(f["request_id"], f["mtu"], plintor.service_table(tree))
    if t == plintor.CONNECT_RESULT:
        return plintor.connect_failure(f["request_id"], f["error"])
    if t == plintor.READ_RESULT:
        return plintor.read_result(f["request_id"], f["ok"], bytes.fromhex(f["value"]))
    if t == plintor.CMD_RESULT:
        return plintor.cmd_result(f["request_id"], f["ok"], f["error"], f["write_time_ns"])
    if t == plintor.SCAN_RESULT and len(f["devices"]) == 1:
        d = f["devices"][0]
        return plintor.scan_result(d["address"], d["rssi"], d["name"], d["uuids"])
    if t == plintor.STATE:
        return plintor.state_event(f["address"], f["state"])
    if t == plintor.NOTIFY:
        return plintor.notify_event(f["address"], f["service"], f["characteristic"], bytes.fromhex(f["value"]),
                                    f["arrival_ns"])
    if t == plintor.PARAMS_UPDATED:
        return plintor.params_updated_event(f["address"], f["interval_ms"], f["latency"],
                                            f["supervision_timeout_ms"], f["mtu"])
    if t == plintor.CONNECT:
        return plintor.connect_request(f["request_id"], f["address"])
    if t == plintor.DISCONNECT:
        return plintor.disconnect_request(f["address"])
    if t == plintor.READ:
        return plintor.read_request(f["request_id"], f["address"], f["service"], f["characteristic"])
    if t == plintor.WRITE_REQ:
        return plintor.write_req_request(f["request_id"], f["address"], f["service"], f["characteristic"],
                                         bytes.fromhex(f["data"]))
    if t == plintor.WRITE_CMD:
        return plintor.write_cmd_request(f["address"], f["service"], f["characteristic"], bytes.fromhex(f["data"]))
    if t == plintor.SUBSCRIBE:
        return plintor.subscribe_request(f["request_id"], f["address"], f["service"], f["characteristic"],
                                         f["indicate"])
    if t == plintor.UNSUBSCRIBE:
        return plintor.unsubscribe_request(f["request_id"], f["address"], f["service"], f["characteristic"])
    assert name  # the other kinds are written by the helper program, the bridge or the embedding module
    return None


BUILT = [c for c in VECTORS["payloads"] if _build(c) is not None]


@pytest.mark.parametrize("case", BUILT, ids=lambda c: c["name"])
def test_engine_builds_every_payload_it_writes_byte_for_byte(case):
    assert _build(case) == blob(case["bytes"])


@pytest.mark.parametrize("case", [c for c in VECTORS["payloads"] if c["type"] in frame_decode.DECODERS],
                         ids=lambda c: c["name"])
def test_result_and_event_vectors_decode_to_their_fields(case):
    decoded = frame_decode.decode(case["type"], blob(case["bytes"]))
    expected = dict(case["fields"])
    if case["type"] == plintor.CONNECT_RESULT and expected["ok"]:
        for service in expected["services"]:
            for char in service["characteristics"]:
                del char["properties"]
    for key in ("value",):
        if key in expected:
            expected[key] = bytes.fromhex(expected[key])
    assert decoded == expected


def test_every_type_code_of_the_engine_has_a_vector_and_the_layout_rules_hold():
    types = {c["type"] for c in VECTORS["payloads"]}
    assert {int(t) for t in plintor.FrameType} - {plintor.PING, plintor.SHUTDOWN} <= types
    assert {124, 125} <= types
    payloads = by_name("payloads")
    assert blob(payloads["READ_RESULT, failed"]["bytes"]) == bytes.fromhex("08000000" "00" "0000")
    failed = blob(payloads["CONNECT_RESULT, failed: No free BLE dongle"]["bytes"])
    assert failed[4:7] == b"\x00\x00\x00" and failed[7] == len("No free BLE dongle") and len(failed) == 8 + 18
    assert blob(payloads["CONNECT_RESULT, connected, no services"]["bytes"]).endswith(b"\x00\x00")


@pytest.mark.parametrize("case", VECTORS["short_reads"], ids=lambda c: c["name"])
def test_a_short_request_reads_missing_fields_as_zero_or_empty(case):
    reader = plintor.Reader(blob(case["bytes"]))
    fields = {"request_id": reader.u32(), "address": reader.string(), "service": reader.string(),
              "characteristic": reader.string(), "data": reader.packed_bytes().hex()}
    assert fields == case["fields"]
    assert reader.u32() == 0 and reader.string() == ""


def test_reader_over_every_cut_of_every_request_never_raises():
    requests = [blob(c["bytes"]) for c in VECTORS["payloads"] if c["type"] in (32, 33, 48, 49, 50, 51, 52)]
    for full in requests:
        for cut in range(len(full) + 1):
            reader = plintor.Reader(full[:cut])
            reader.u32(), reader.string(), reader.string(), reader.string(), reader.packed_bytes(), reader.u8()
    reader = plintor.Reader(b"")
    assert (reader.u32(), reader.off) == (0, 4)
    assert (reader.string(), reader.off) == ("", 5)
    assert plintor.Reader(b"\x34\x12").u16() == 0x1234


def test_scan_result_carries_at_most_255_service_uuids():
    uuids = ["%08x-0000-1000-8000-00805f9b34fb" % i for i in range(300)]
    decoded = frame_decode.scan_result(plintor.scan_result("AA:BB:CC:DD:EE:FF", -40, "", uuids))
    assert decoded["devices"][0]["uuids"] == uuids[:255]


def test_a_value_that_does_not_fit_its_field_fails_the_packing():
    with pytest.raises(struct.error):
        plintor.notify_event("A", "s", "c", bytes(65536), 0)
    with pytest.raises(struct.error):
        plintor.params_updated_event("A", 7.5, 0, 70000, 0)
