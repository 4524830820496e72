"""Connection parameters and values without subscriber, between two bumble
devices on virtual controllers: the dongle (central) and a sensor."""
import asyncio
import logging

import pytest
from bumble import hci
from bumble.device import ConnectionParametersPreferences
from bumble.gatt import Characteristic, Service
from bumble.l2cap import L2CAP_CONNECTION_PARAMETERS_ACCEPTED_RESULT, L2CAP_CONNECTION_PARAMETERS_REJECTED_RESULT
from bumble.link import LocalLink
from stack_guard import make_device, pristine_stack  # noqa: F401

from sensor.bumble_backend import kestrom

STEP_TIMEOUT = 10.0
SENSOR_ADDRESS = "F0:F1:F2:F3:F4:F5"
DONGLE_ADDRESS = "F5:F4:F3:F2:F1:F0"
SERVICE_UUID = "0000ffd0-0000-1000-8000-00805f9b34fb"
DATA_UUID = "00000003-0000-1000-8000-00805f9b34fb"


class Pair:
    """A dongle connected to a sensor; `updates` holds (loop time, command) of
    each LE Connection Update the dongle's host is asked to send."""

    async def connect(self, characteristics=()):
        link = LocalLink()
        self.sensor = make_device(link, "Sensor", SENSOR_ADDRESS)
        if characteristics:
            self.sensor.add_service(Service(SERVICE_UUID, list(characteristics)))
        self.dongle = make_device(link, "Dongle", DONGLE_ADDRESS)
        self.updates = []
        loop = asyncio.get_running_loop()
        self.dongle.host.send_command_sync = lambda command: self.updates.append((loop.time(), command))
        await asyncio.wait_for(self.sensor.power_on(), STEP_TIMEOUT)
        await asyncio.wait_for(self.dongle.power_on(), STEP_TIMEOUT)
        accepted = loop.create_future()
        self.sensor.on("connection", lambda connection: accepted.done() or accepted.set_result(connection))
        await self.sensor.start_advertising(auto_restart=False, advertising_interval_min=20, advertising_interval_max=20)
        self.central = await asyncio.wait_for(
            self.dongle.connect(hci.Address(SENSOR_ADDRESS, hci.Address.RANDOM_DEVICE_ADDRESS)), STEP_TIMEOUT
        )
        self.peripheral = await asyncio.wait_for(accepted, STEP_TIMEOUT)
        return self


UPDATE_DELAY_S = 0.3


@pytest.fixture
def param_patch(pristine_stack):
    kestrom._patch_bumble_connection_params()


def test_default_preferences_ask_for_7_5_ms_and_a_second_install_keeps_them(param_patch):
    default = ConnectionParametersPreferences.default
    assert (
        default.connection_interval_min,
        default.connection_interval_max,
        default.max_latency,
        default.supervision_timeout,
    ) == (7.5, 7.5, 0, 3000)
    kestrom._patch_bumble_connection_params()
    assert ConnectionParametersPreferences.default is default


@pytest.mark.parametrize(
    "interval_units, latency, timeout",
    [(24, 4, 600), (6, 0, 300)],  # 30-50 ms asked; 7.5 ms asked already
)
async def test_a_request_to_the_central_is_accepted_then_7_5_ms_imposed(param_patch, interval_units, latency, timeout):
    pair = await Pair().connect()
    asked = asyncio.get_running_loop().time()
    result = await asyncio.wait_for(
        pair.sensor.l2cap_channel_manager.update_connection_parameters(
            pair.peripheral, interval_units, interval_units + 16, latency, timeout
        ),
        STEP_TIMEOUT,
    )
    assert result == L2CAP_CONNECTION_PARAMETERS_ACCEPTED_RESULT
    assert pair.updates == []  # the answer comes first, the update later

    await asyncio.wait_for(_until(lambda: pair.updates), STEP_TIMEOUT)
    sent_at, command = pair.updates[0]
    assert sent_at - asked >= UPDATE_DELAY_S - 0.01  # the loop may run a timer a tick early
    assert isinstance(command, hci.HCI_LE_Connection_Update_Command)
    assert (
        command.connection_handle,
        command.connection_interval_min,
        command.connection_interval_max,
        command.max_latency,
        command.supervision_timeout,
        command.min_ce_length,
        command.max_ce_length,
    ) == (pair.central.handle, 6, 6, latency, timeout, 0, 0)
    await asyncio.wait_for(pair.central.disconnect(), STEP_TIMEOUT)


async def test_no_update_goes_to_a_link_that_closed_during_the_delay(param_patch):
    pair = await Pair().connect()
    loop = asyncio.get_running_loop()
    await asyncio.wait_for(
        pair.sensor.l2cap_channel_manager.update_connection_parameters(pair.peripheral, 24, 40, 4, 600),
        STEP_TIMEOUT,
    )
    # Scheduled after the delayed update, with the same delay: it runs after that one.
    past_the_update = loop.create_future()
    loop.call_later(UPDATE_DELAY_S, past_the_update.set_result, None)
    handle = pair.central.handle
    await asyncio.wait_for(pair.central.disconnect(), STEP_TIMEOUT)
    assert handle not in pair.dongle.connections
    await asyncio.wait_for(past_the_update, STEP_TIMEOUT)
    assert pair.updates == []


async def test_a_request_to_the_peripheral_is_refused_without_update(param_patch):
    pair = await Pair().connect()
    result = await asyncio.wait_for(
        pair.dongle.l2cap_channel_manager.update_connection_parameters(pair.central, 24, 40, 0, 600),
        STEP_TIMEOUT,
    )
    assert result == L2CAP_CONNECTION_PARAMETERS_REJECTED_RESULT
    await asyncio.sleep(UPDATE_DELAY_S + 0.2)  # past the delay of an update that must not come
    assert pair.updates == []


async def test_a_failing_update_is_dropped_silently(param_patch):
    pair = await Pair().connect()
    failures = []

    def refuse(command):
        failures.append(command)
        raise hci.HCI_Error(hci.HCI_COMMAND_DISALLOWED_ERROR)

    pair.dongle.host.send_command_sync = refuse
    loop = asyncio.get_running_loop()
    errors = []
    loop.set_exception_handler(lambda loop, context: errors.append(context))
    await asyncio.wait_for(
        pair.sensor.l2cap_channel_manager.update_connection_parameters(pair.peripheral, 24, 40, 0, 600), STEP_TIMEOUT
    )
    await asyncio.wait_for(_until(lambda: failures), STEP_TIMEOUT)
    await asyncio.sleep(0.1)
    assert len(failures) == 1 and errors == []


# -- values without subscriber -------------------------------------------------


async def _until(predicate):
    while not predicate():
        await asyncio.sleep(0.01)


@pytest.fixture
def gatt_patch(pristine_stack):
    kestrom._patch_bumble_gatt_no_subscriber_log()


def _data_characteristic():
    return Characteristic(
        DATA_UUID,
        Characteristic.Properties.NOTIFY | Characteristic.Properties.INDICATE,
        Characteristic.READABLE,
        b"",
    )


async def test_a_value_nobody_subscribed_to_names_peer_and_handle_and_is_cached(gatt_patch, caplog):
    data = _data_characteristic()
    pair = await Pair().connect([data])
    client = pair.central.gatt_client
    with caplog.at_level(logging.WARNING, logger="bumble.gatt_client"):
        await pair.sensor.notify_subscriber(pair.peripheral, data, b"\x01\x02", force=True)
        await asyncio.wait_for(_until(lambda: data.handle in client.cached_values), STEP_TIMEOUT)
    warnings = [r.getMessage() for r in caplog.records if r.name == "bumble.gatt_client"]
    assert warnings == [
        f"!!! received notification with no subscriber (peer={pair.central.peer_address}, handle=0x{data.handle:04X})"
    ]
    assert client.cached_values[data.handle][1] == b"\x01\x02"
    await asyncio.wait_for(pair.central.disconnect(), STEP_TIMEOUT)


async def test_an_indication_without_subscriber_is_still_confirmed(gatt_patch, caplog):
    data = _data_characteristic()
    pair = await Pair().connect([data])
    # The sensor's configuration descriptor says "indicate", but the dongle's
    # client has no subscriber (one dropped, say, or never registered).
    await asyncio.wait_for(pair.central.gatt_client.write_value(data.handle + 1, b"\x02\x00", True), STEP_TIMEOUT)
    with caplog.at_level(logging.WARNING, logger="bumble.gatt_client"):
        # Returns only once the dongle confirmed; unconfirmed, the sensor's ATT channel stalls.
        await asyncio.wait_for(pair.sensor.indicate_subscriber(pair.peripheral, data, b"\x07"), STEP_TIMEOUT)
    assert [r.getMessage() for r in caplog.records if r.name == "bumble.gatt_client"] == [
        f"!!! received indication with no subscriber (peer={pair.central.peer_address}, handle=0x{data.handle:04X})"
    ]
    await asyncio.wait_for(pair.central.disconnect(), STEP_TIMEOUT)


async def test_subscribers_get_the_value_and_a_failing_one_still_lets_the_indication_be_confirmed(gatt_patch, caplog):
    from bumble.utils import EventEmitter

    data = _data_characteristic()
    pair = await Pair().connect([data])
    client = pair.central.gatt_client
    got = []
    emitter = EventEmitter()
    emitter.EVENT_UPDATE = "update"
    emitter.on("update", lambda value: got.append(("emitter", bytes(value))))
    client.notification_subscribers[data.handle] = [lambda value: got.append(("callable", bytes(value))), emitter]

    def broken(value):
        raise ValueError("subscriber bug")

    client.indication_subscribers[data.handle] = [broken]
    await asyncio.wait_for(client.write_value(data.handle + 1, b"\x02\x00", True), STEP_TIMEOUT)
    with caplog.at_level(logging.WARNING, logger="bumble.gatt_client"):
        await pair.sensor.notify_subscriber(pair.peripheral, data, b"\x05", force=True)
        await asyncio.wait_for(_until(lambda: len(got) == 2), STEP_TIMEOUT)
        await asyncio.wait_for(pair.sensor.indicate_subscriber(pair.peripheral, data, b"\x06"), STEP_TIMEOUT)
    assert got == [("callable", b"\x05"), ("emitter", b"\x05")]
    assert not [r for r in caplog.records if "no subscriber" in r.getMessage()]
    await asyncio.wait_for(pair.central.disconnect(), STEP_TIMEOUT)


@pytest.mark.parametrize("handle, text", [(42, "0x002A"), (0x12345, "0x12345")])
def test_the_handle_is_written_as_at_least_four_upper_case_digits(gatt_patch, caplog, handle, text):
    from bumble.gatt_client import Client

    class Message:
        attribute_handle, attribute_value = handle, b"\x00"

    client = Client.__new__(Client)
    client.notification_subscribers = {handle: set()}  # an empty entry counts as none
    client.connection = type("Connection", (), {"peer_address": "F0:F1:F2:F3:F4:F5/P"})()
    client.cached_values = {}
    with caplog.at_level(logging.WARNING, logger="bumble.gatt_client"):
        client.on_att_handle_value_notification(Message())
    assert caplog.records[-1].getMessage().endswith(f"(peer=F0:F1:F2:F3:F4:F5/P, handle={text})")
