"""The virtual sensor as a bumble peripheral, in this process: a central and
the sensors on one LocalLink, with the C++ firmware model behind the sensors."""
import asyncio

import pytest
from bumble.controller import Controller
from bumble.core import UUID, AdvertisingData
from bumble.device import Device, Peer
from bumble.hci import Address
from bumble.host import Host
from bumble.link import LocalLink
from bumble.transport.common import AsyncPipeSink

from dongle_rig import STEP, wait_until
from sensor.bumble_backend import sim_firmware as fw
from sensor.bumble_backend.virtual_sensor import VirtualSensor

CENTRAL = "F5:F4:F3:F2:F1:F0"


def central_on(link):
    controller = Controller("central", link=link, public_address=CENTRAL)
    return Device(name="central", address=Address(CENTRAL), host=Host(controller, AsyncPipeSink(controller)))


@pytest.mark.parametrize("model", fw.model_keys())
async def test_advertisement_fits_a_legacy_pdu_and_names_the_sensor(model):
    sensor = VirtualSensor(LocalLink(), model, "C0:11:22:33:44:55")
    try:
        data = sensor.advertising_data()
        assert len(data) <= 31 and len(sensor.scan_response_data()) <= 31
        parsed = AdvertisingData.from_bytes(data)
        assert parsed.get(AdvertisingData.COMPLETE_LOCAL_NAME) == sensor.name == sensor.firmware.name
        assert [str(u) for u in parsed.get(AdvertisingData.COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS)] \
            == ["UUID-16:FFD0"]
    finally:
        sensor.firmware.close()


def test_a_non_static_address_is_refused():
    with pytest.raises(ValueError):
        VirtualSensor(LocalLink(), "new-patch", "00:11:22:33:44:55")


async def test_two_sensors_serve_their_own_firmware_to_one_central():
    link = LocalLink()
    sensors = [VirtualSensor(link, "new-patch", "C0:11:22:33:44:01"),
               VirtualSensor(link, "classic-armband", "C0:11:22:33:44:02")]
    central = central_on(link)
    try:
        for s in sensors:
            await s.start()
        sensors[1].firmware.set_knob("battery", 33)
        await central.power_on()
        links = {}
        for s in sensors:
            connection = await asyncio.wait_for(central.connect(s.address), STEP)
            peer = Peer(connection)
            await asyncio.wait_for(peer.discover_services(), STEP)
            for service in peer.services:
                await asyncio.wait_for(service.discover_characteristics(), STEP)
            links[s] = (connection, peer)
        assert all(s.is_connected for s in sensors)

        for s, (connection, peer) in links.items():
            [model] = peer.get_characteristics_by_uuid(UUID.from_16_bits(0x2A24))
            assert (await asyncio.wait_for(model.read_value(), STEP)).decode() == s.firmware.text(fw.TEXT_MODEL_NUMBER)
            [battery] = peer.get_characteristics_by_uuid(UUID.from_16_bits(0x2A19))
            assert (await asyncio.wait_for(battery.read_value(), STEP))[0] == s.firmware.battery
        assert sensors[1].firmware.battery == 33, "the battery value follows the firmware's knob"

        # Command family: the reply to GET_BATTERY_LEVEL is framed among the data.
        patch, (connection, peer) = sensors[0], links[sensors[0]]
        [service] = peer.get_services_by_uuid(patch.service_uuid)
        [command] = service.get_characteristics_by_uuid(patch.command_uuid)
        [data] = service.get_characteristics_by_uuid(patch.data_uuid)
        frames = []
        await asyncio.wait_for(data.subscribe(lambda v: frames.append(bytes(v))), STEP)
        await asyncio.wait_for(command.write_value(bytes([0x08]), with_response=False), STEP)
        await wait_until(lambda: frames)
        assert frames[0][0] == 0xAA and frames[0][3] == 0x08 and frames[0][4] == patch.firmware.battery

        # A stopped sensor ends its link; the other one keeps its own.
        gone = asyncio.get_running_loop().create_future()
        connection.on("disconnection", lambda reason: gone.done() or gone.set_result(reason))
        await patch.stop()
        await asyncio.wait_for(gone, STEP)
        assert sensors[1].is_connected
    finally:
        for s in sensors:
            await s.stop()
        await central.power_off()
