"""GATT operations of the dongle engine: reads, writes, subscriptions, notifications."""
import asyncio
import threading
import time

import pytest
from bleak.exc import BleakError

from dongle_rig import wait_until
from sensor.bumble_backend import plintor
from plintor_fakes import CMD, DATA, MAC, SVC, Chars, Service, fast, one_dongle, os_stack  # noqa: F401
from sensor.bumble_backend.plintor import (CMD_RESULT, NOTIFY, READ_RESULT, read_request, subscribe_request,
                                           unsubscribe_request, write_cmd_request, write_req_request)

OTHER = "0000ffff-0000-1000-8000-00805f9b34fb"


async def test_read(one_dongle):
    rig = one_dongle
    await rig.engine.handle_read(read_request(3, MAC, SVC, DATA))
    assert rig.sent.of(READ_RESULT) == [bytes.fromhex("03000000" "00" "0000")], "not connected: 7 bytes, at once"
    await rig.connect(MAC)
    await rig.engine.handle_read(read_request(4, MAC, SVC.upper(), DATA.upper()))
    assert rig.sent.decoded(READ_RESULT)[-1] == {"request_id": 4, "ok": 1, "value": b"value of " + DATA.encode()}
    assert rig.client(MAC).threads[-1] == "dongle_event_usb_1-1"
    rig.world.gatt["read"] = "hang"
    await asyncio.wait_for(rig.engine.handle_read(read_request(5, MAC, SVC, DATA)), 5)  # ended by its bound
    assert rig.sent.decoded(READ_RESULT)[-1] == {"request_id": 5, "ok": 0, "value": b""}


@pytest.mark.parametrize(
    "connected, svc, chr_, gatt, error",
    [
        (True, SVC, CMD, None, ""),
        (False, SVC, CMD, None, "Write failed: not connected: " + MAC),
        (True, SVC, OTHER, None, "Write failed: characteristic not found: %s/%s" % (SVC, OTHER)),
        (True, OTHER.upper(), CMD, None, "Write failed: characteristic not found: %s/%s" % (OTHER.upper(), CMD)),
        (True, SVC, CMD, "hang", "Write failed: "),
        (True, SVC, CMD, BleakError("ATT error 0x03"), "Write failed: ATT error 0x03"),
    ],
    ids=["ok", "not-connected", "no-characteristic", "no-service", "no-answer", "client-error"],
)
async def test_write_request_results(one_dongle, connected, svc, chr_, gatt, error):
    rig = one_dongle
    if connected:
        await rig.connect(MAC)
        await rig.engine.handle_write_req(write_req_request(1, MAC, SVC, CMD, b"\x01"))  # leaves a stamp
        previous = rig.client(MAC)._backend._last_write_perf_ns
    if gatt is not None:
        rig.world.gatt["write"] = gatt
    before = time.perf_counter_ns()
    await rig.engine.handle_write_req(write_req_request(9, MAC, svc, chr_, b"\x08\x4f"))
    result = rig.sent.decoded(CMD_RESULT)[-1]
    assert (result["request_id"], result["ok"], result["error"]) == (9, 0 if error else 1, error)
    if not connected:
        assert result["write_time_ns"] >= before, "no connection: the counter when the result is built"
    elif chr_ == OTHER or svc == OTHER.upper():
        assert result["write_time_ns"] == previous, "nothing reached the stack: the previous mark"
    else:
        assert result["write_time_ns"] == rig.client(MAC)._backend._last_write_perf_ns > previous
    if not error:
        assert rig.client(MAC).writes[-1] == (CMD, b"\x08\x4f", True)


async def test_write_data_is_what_the_payload_holds(one_dongle):
    rig = one_dongle
    await rig.connect(MAC)
    full = write_req_request(1, MAC, SVC, CMD, b"\x01\x02\x03")
    await rig.engine.handle_write_req(full[:-2])  # says 3 bytes, carries 1
    await rig.engine.handle_write_req(write_req_request(2, MAC, SVC, CMD, b""))
    assert [w[1] for w in rig.client(MAC).writes] == [b"\x01", b""]


async def test_characteristic_lookup_ignores_case_and_searches_every_matching_service(one_dongle):
    rig = one_dongle
    rig.world.services[MAC] = [Service(SVC, [Chars(DATA, ["read"])]), Service(SVC, [Chars(CMD, ["write"])])]
    await rig.connect(MAC)
    assert rig.engine._find_char(MAC, SVC.upper(), CMD.upper()).uuid == CMD
    with pytest.raises(RuntimeError, match="^not connected: C0:11:22:33:44:99$"):
        rig.engine._find_char("C0:11:22:33:44:99", SVC, CMD)


async def test_write_command_sends_no_frame_and_logs_a_failure(one_dongle, brenix_log):
    rig = one_dongle
    await rig.engine.handle_write_cmd(write_cmd_request(MAC, SVC, CMD, b"\x08"))
    assert "[plintor] write command failed: not connected: " + MAC in brenix_log.texts()
    await rig.connect(MAC)
    sent = len(rig.sent)
    await rig.engine.handle_write_cmd(write_cmd_request(MAC, SVC, CMD, b"\x08"))
    assert rig.client(MAC).writes == [(CMD, b"\x08", False)] and len(rig.sent) == sent


@pytest.mark.parametrize("indicate", [0, 1])
async def test_subscription_carries_notifications_with_their_arrival_marks(one_dongle, indicate):
    rig = one_dongle
    await rig.connect(MAC)
    client = rig.client(MAC)
    sender_threads = []
    send = rig.engine.send
    rig.engine.send = lambda t, p: (sender_threads.append(threading.current_thread().name), send(t, p))
    await rig.engine.handle_subscribe(subscribe_request(5, MAC, SVC.upper(), DATA, indicate))
    assert rig.sent.decoded(CMD_RESULT)[-1]["ok"] == 1
    for i in range(3):
        client.notify(DATA, bytes([i]))
    notes = await rig.sent.wait(NOTIFY, 3)
    assert [n["value"] for n in notes] == [b"\x00", b"\x01", b"\x02"]
    assert {(n["address"], n["service"], n["characteristic"]) for n in notes} == {(MAC, SVC.upper(), DATA)}
    stamps = [n["arrival_ns"] for n in notes]
    assert stamps == sorted(stamps) and stamps[-1] == client._backend._last_notify_perf_ns
    assert sender_threads[-1] == "dongle_event_usb_1-1", "notifications skip the control loop"

    await rig.engine.handle_unsubscribe(unsubscribe_request(6, MAC, SVC, DATA))
    assert rig.sent.decoded(CMD_RESULT)[-1] == {"request_id": 6, "ok": 1, "error": "",
                                                "write_time_ns": client._backend._last_write_perf_ns}
    assert DATA not in client.notify_callbacks


@pytest.mark.parametrize("op, prefix", [("subscribe", "Subscribe failed: "), ("unsubscribe", "Unsubscribe failed: ")])
async def test_subscription_failures(one_dongle, op, prefix):
    rig = one_dongle
    await rig.connect(MAC)
    rig.world.gatt[op] = BleakError("no CCCD")
    build = subscribe_request if op == "subscribe" else unsubscribe_request
    await getattr(rig.engine, "handle_" + op)(build(8, MAC, SVC, CMD))
    result = rig.sent.decoded(CMD_RESULT)[-1]
    assert (result["request_id"], result["ok"], result["error"]) == (8, 0, prefix + "no CCCD")


async def test_empty_payloads_read_as_request_zero_for_the_empty_address(one_dongle):
    rig = one_dongle
    for handler in (rig.engine.handle_write_req, rig.engine.handle_subscribe, rig.engine.handle_unsubscribe):
        await handler(b"")
    await rig.engine.handle_read(b"")
    results = rig.sent.decoded(CMD_RESULT)
    assert [r["error"] for r in results] == ["Write failed: not connected: ", "Subscribe failed: not connected: ",
                                             "Unsubscribe failed: not connected: "]
    assert all(r["request_id"] == 0 for r in results)
    assert rig.sent.decoded(READ_RESULT) == [{"request_id": 0, "ok": 0, "value": b""}]


async def test_os_stack_stamps_are_the_counter_when_the_frame_is_built(os_stack):
    rig = os_stack
    await rig.connect(MAC)
    before = time.perf_counter_ns()
    await rig.engine.handle_subscribe(subscribe_request(1, MAC, SVC, DATA))
    rig.client(MAC).notify(DATA, b"\x01")
    (note,) = await rig.sent.wait(NOTIFY)
    result = rig.sent.decoded(CMD_RESULT)[-1]
    after = time.perf_counter_ns()
    assert before <= result["write_time_ns"] <= note["arrival_ns"] <= after
    assert not hasattr(rig.client(MAC), "_backend")


async def test_outer_bound_cancels_the_operation_on_its_loop(one_dongle, monkeypatch):
    rig = one_dongle
    await rig.connect(MAC)
    monkeypatch.setattr(plintor, "_GATT_TIMEOUT", 30.0)  # only the outer bound can end it
    cancelled = []

    async def stuck(char):
        try:
            await asyncio.Event().wait()
        except BaseException:
            cancelled.append(threading.current_thread().name)
            raise

    rig.client(MAC).read_gatt_char = stuck
    await rig.engine.handle_read(read_request(2, MAC, SVC, DATA))
    assert rig.sent.decoded(READ_RESULT)[-1]["ok"] == 0
    await wait_until(lambda: cancelled == ["dongle_event_usb_1-1"])
